// A raw multicast DNS socket inside a namespace of a rig: it hears every packet sent to 224.0.0.251:5353 there as
// it came (its bytes, its source, its IP TTL), parsing none of it, and sends packets of the test's own making from
// port 5353 to the group. Beside the node's avahi-daemon it shares the port (SO_REUSEADDR, SO_REUSEPORT), as a
// second stack on a host does; unicast to port 5353 may go to either socket, so it is for multicast only.
//
//     MdnsRecorder recorder;
//     ASSERT_TRUE(recorder.open(rig->device_netns(), rig->device_ifindex(), &why)) << why;
//     ... recorder.heard() ...
//
// The socket lives in the namespace it was opened in whatever the test process's own namespace is; the object
// closes it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <glib.h>

struct HeardPacket {
    std::string source; // IPv4 address text
    uint16_t source_port = 0;
    int ip_ttl = -1; // -1: not reported
    std::string bytes;
};

class MdnsRecorder
{
  public:
    MdnsRecorder() = default;
    ~MdnsRecorder();
    MdnsRecorder(const MdnsRecorder &) = delete;
    MdnsRecorder &operator=(const MdnsRecorder &) = delete;

    // Opens the socket inside the network namespace `netns` (a name under /run/netns), on interface `ifindex`.
    bool open(std::string_view netns, unsigned ifindex, std::string *why);
    // Every packet heard since the socket opened, in order of arrival (reads what is waiting first).
    const std::vector<HeardPacket> &heard();
    // Sends `packet` to the group from port 5353.
    bool send(std::string_view packet, std::string *why);
    // Closes the socket (what was heard stays), so that unicast to port 5353 reaches the node's avahi-daemon.
    void close();

  private:
    int fd_ = -1;
    std::vector<HeardPacket> heard_;
};
