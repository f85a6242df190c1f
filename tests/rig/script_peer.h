// The scripted mDNS responder (mdns-script-peer, beside this file) from C++: started inside a peer of a rig with a
// JSON script, stopped with the object (SIGTERM, so that it says goodbye as its script tells it; SIGKILL when it
// lingers), also when the test fails. The rig's `down` ends it as well.
//
//     ScriptPeer peer;
//     ASSERT_TRUE(peer.start(*rig, "flaky", R"({"host": "flaky", "instances": [...]})", &why)) << why;
//     ASSERT_TRUE(peer.wait_for_log_line("done announce 1", 10000)) << peer.log_text();
//
// Its log (one line per packet sent or dropped, each "SECONDS TEXT" on the monotonic clock, the clock of
// g_get_monotonic_time) is `script-peer.log` in the peer's directory of the rig, its script `script-peer.json` beside
// it and its own standard error `script-peer.err`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <glib.h>
#include <sys/types.h>

#include "netns_rig.h"

#ifndef MDNS_SCRIPT_PEER
#error "MDNS_SCRIPT_PEER must name tests/rig/mdns-script-peer"
#endif

struct ScriptPeerLine {
    gint64 at_us = 0; // monotonic
    std::string text;
};

class ScriptPeer
{
  public:
    ScriptPeer() = default;
    ~ScriptPeer();
    ScriptPeer(const ScriptPeer &) = delete;
    ScriptPeer &operator=(const ScriptPeer &) = delete;

    // Writes `script` and starts the responder inside the rig's peer `peer`; false with `why` when it cannot be
    // started. Call it once. `extra_args` go after the script and log options (e.g. "--no-goodbye").
    bool start(const NetnsRig &rig, std::string_view peer, std::string_view script, std::string *why,
               const std::vector<std::string> &extra_args = {});
    // Waits until the log has a line whose text is `text`; false at the deadline, or at once when the responder
    // has exited without it.
    bool wait_for_log_line(std::string_view text, guint limit_ms);
    // Sends SIGTERM and waits for the exit; true when it exited with status 0 within the limit.
    bool stop(guint limit_ms);

    std::vector<ScriptPeerLine> log_lines() const;
    // The end of the log and the responder's standard error, for failure messages.
    std::string log_text() const;
    pid_t pid() const { return pid_; }

    // A one-shot unicast query (`mdns-script-peer --query-unicast`) for `name` and `type` ("A", "SRV", ... or a
    // number) to `address` port 5353, run inside the rig's peer `peer` (empty: inside the device); no responder is
    // started. True when an answer came, with its lines in `output`: "from ADDRESS PORT id=N flags=0xNNNN", then
    // "SECTION NAME TYPE TTL DATA" per record (SECTION answer, authority or additional).
    static bool query_unicast(const NetnsRig &rig, std::string_view peer, std::string_view address,
                              std::string_view name, std::string_view type, std::string *output, std::string *why);

  private:
    bool has_log_line(std::string_view text) const;
    // Reaps the responder once it has exited, within `limit_ms` (0: only when it has already); true when it no
    // longer runs.
    bool reap(guint limit_ms);

    pid_t pid_ = 0;
    int status_ = -1;
    std::string log_path_, err_path_;
};
