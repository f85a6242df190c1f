// The installed bus policy on a bus configured as a standard system bus (default deny, policies included from a
// directory): who may own the daemon's name, and which calls anyone may send it. dbus-daemon ignores a policy that
// names a user it does not know, so the bus runs in a mount namespace whose /etc/passwd and /etc/group hold the
// daemon's user; a stand-in peer owns the name and answers every call that reaches it.
#include "child_process.h"
#include "discovery_names.h"
#include "other_users.h"
#include "private_bus.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace
{
constexpr guint CHILD_LIMIT_MS = 10000;
constexpr unsigned ROOT_UID = 0, NOBODY_UID = 65534;

class PolicyOnSystemBus : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (skip_root_tests())
            GTEST_SKIP() << "needs root for a mount namespace and callers as other users";
        daemon_uid = free_user_and_group_id(30000);
        const std::string id = std::to_string(daemon_uid);
        const std::string passwd = bus.dir() + "/passwd", group = bus.dir() + "/group";
        ASSERT_TRUE(
            write_database_copy("/etc/passwd", passwd, "mdns-discovery:x:" + id + ":" + id + "::/:/usr/sbin/nologin"));
        ASSERT_TRUE(write_database_copy("/etc/group", group, "mdns-discovery:x:" + id + ":"));
        g_autofree char *policy = nullptr;
        ASSERT_TRUE(g_file_get_contents(BUS_POLICY, &policy, nullptr, nullptr));
        ASSERT_TRUE(
            g_file_set_contents((bus.dir() + "/bus.d/" + DISCOVERY_BUS_NAME + ".conf").c_str(), policy, -1, nullptr));
        ASSERT_TRUE(bus.start("bus-standard-system.conf", 10000,
                              mount_namespace_prefix({{passwd, "/etc/passwd"}, {group, "/etc/group"}})))
            << bus.failure();
        peer_program = copy_program_for_all_users(POLICY_TEST_PEER, bus.dir());
        ASSERT_FALSE(peer_program.empty());
    }

    std::vector<std::string> as_user(unsigned uid, std::vector<std::string> argv) const
    {
        const std::string id = std::to_string(uid);
        std::vector<std::string> full{"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
        full.insert(full.end(), argv.begin(), argv.end());
        return full;
    }

    // Starts the stand-in peer as `uid`; what it printed: "owned" or "refused: …".
    std::string start_peer(Child &peer, unsigned uid) const
    {
        std::string line = "(no answer)";
        if (peer.spawn(as_user(uid, {peer_program, bus.address(), DISCOVERY_BUS_NAME})))
            peer.read_line(line, CHILD_LIMIT_MS);
        return line;
    }

    // Sends `interface`.`member` to the daemon's name as `uid`: "delivered" when the owner answered it, "refused"
    // when the bus refused it, else what dbus-send said.
    std::string call_as(unsigned uid, const std::string &interface, const std::string &member) const
    {
        const std::vector<std::string> argv = as_user(
            uid, {"dbus-send", "--bus=" + bus.address(), "--print-reply=literal",
                  std::string("--dest=") + DISCOVERY_BUS_NAME, DISCOVERY_OBJECT_PATH, interface + "." + member});
        std::vector<const char *> args;
        for (const std::string &arg : argv)
            args.push_back(arg.c_str());
        args.push_back(nullptr);
        g_autofree char *out = nullptr;
        g_autofree char *err = nullptr;
        int status = 0;
        g_autoptr(GError) error = nullptr;
        if (!g_spawn_sync(nullptr, const_cast<char **>(args.data()), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                          &out, &err, &status, &error))
            return std::string("cannot run dbus-send: ") + error->message;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && g_strstr_len(out, -1, (interface + "." + member).c_str()))
            return "delivered";
        if (g_str_has_prefix(err, (std::string("Error ") + ERROR_ACCESS_DENIED + ": Rejected send message").c_str()))
            return "refused";
        return std::string("dbus-send: ") + out + err;
    }

    PrivateBus bus;
    unsigned daemon_uid = 0;
    std::string peer_program;
};

TEST_F(PolicyOnSystemBus, OnlyRootAndTheDaemonsUserMayOwnTheName)
{
    struct Case {
        const char *who;
        unsigned uid;
        bool may_own;
    };
    g_autoptr(GError) error = nullptr;
    const BusConnection client{bus.connect(&error)};
    ASSERT_NE(client, nullptr) << error->message;
    for (const Case &c : {Case{"root", ROOT_UID, true}, Case{"the daemon's user", daemon_uid, true},
                          Case{"nobody", NOBODY_UID, false}}) {
        SCOPED_TRACE(c.who);
        ASSERT_TRUE(wait_for_name_owner(client.get(), DISCOVERY_BUS_NAME, false, CHILD_LIMIT_MS)); // the last one left
        Child peer;
        const std::string said = start_peer(peer, c.uid);
        if (c.may_own)
            EXPECT_EQ(said, "owned");
        else
            EXPECT_TRUE(said.starts_with(std::string("refused: GDBus.Error:") + ERROR_ACCESS_DENIED)) << said;
    }
}

TEST_F(PolicyOnSystemBus, AnyoneMaySendDiscoverIntrospectAndPeerAndNothingElse)
{
    Child daemon;
    ASSERT_EQ(start_peer(daemon, daemon_uid), "owned");
    struct Case {
        std::string interface;
        const char *member;
        bool allowed;
    };
    const Case CALLS[] = {
        {DISCOVERY_INTERFACE, "Discover", true},
        {"org.freedesktop.DBus.Introspectable", "Introspect", true},
        {"org.freedesktop.DBus.Peer", "Ping", true},
        {"org.freedesktop.DBus.Peer", "GetMachineId", true},
        {DISCOVERY_INTERFACE, "Forget", false},           // another member of the interface
        {"org.freedesktop.DBus.Properties", "Get", true}, // reads of its (no) properties, as introspection does
        {"org.freedesktop.DBus.Properties", "GetAll", true},
        {"org.freedesktop.DBus.Properties", "Set", false},
        {std::string(DISCOVERY_INTERFACE) + ".Debug", "Discover", false}, // the member under another interface
        {"org.freedesktop.DBus.Introspectable.Extra", "Introspect", false},
    };
    for (const unsigned uid : {ROOT_UID, NOBODY_UID})
        for (const Case &c : CALLS) {
            SCOPED_TRACE(c.interface + "." + c.member + " from uid " + std::to_string(uid));
            EXPECT_EQ(call_as(uid, c.interface, c.member), c.allowed ? "delivered" : "refused");
        }
}
} // namespace
