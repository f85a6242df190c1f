// Access control against a private bus, with peers whose identity the bus daemon knows: the test's own connection,
// and peers run as nobody with or without the discovery group.
#include "child_process.h"
#include "main_context.h"
#include "other_users.h"
#include "private_bus.h"
#include "zelt.h"

#include <cerrno>
#include <csignal>
#include <grp.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{
constexpr const char *ACTION = "com.vorn.mdnsdiscovery.Discover";
constexpr guint CHILD_LIMIT_MS = 10000;
constexpr guint BUS_LIMIT_MS = 8000;
constexpr const char *NOBODY_UID = "65534";

// Sets an environment variable for the scope and restores what was there.
class ScopedEnv
{
  public:
    ScopedEnv(const char *name, const std::string &value) : name_(name)
    {
        if (const char *old = g_getenv(name))
            old_ = old;
        g_setenv(name, value.c_str(), TRUE);
    }
    ~ScopedEnv()
    {
        if (old_)
            g_setenv(name_, old_->c_str(), TRUE);
        else
            g_unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

  private:
    const char *name_;
    std::optional<std::string> old_;
};

// Starts the peer as nobody with the given setpriv group option; its unique name, or "" on failure.
std::string start_nobody_peer(Child &peer, const PrivateBus &bus, const std::string &groups)
{
    std::string name;
    if (peer.spawn({"setpriv", std::string("--reuid=") + NOBODY_UID, std::string("--regid=") + NOBODY_UID, groups, "--",
                    copy_program_for_all_users(ZELT_TEST_PEER, bus.dir()), bus.address()}) &&
        !peer.read_line(name, CHILD_LIMIT_MS))
        ADD_FAILURE() << "the peer printed no bus name";
    return name;
}

// "allowed", or "refused: " and the message; also checks that the error is set exactly on refusal.
std::string check(const char *sender, const char *action = ACTION, ZeltError expected_code = ZELT_ERROR_NOT_ALLOWED)
{
    g_autoptr(GError) error = nullptr;
    const gboolean allowed = zelt_check_auth(sender, action, &error);
    if (allowed) {
        EXPECT_EQ(error, nullptr);
        return "allowed";
    }
    if (error == nullptr) {
        ADD_FAILURE() << "refused without an error";
        return "refused";
    }
    EXPECT_TRUE(g_error_matches(error, ZELT_ERROR, expected_code)) << error->message;
    return std::string("refused: ") + error->message;
}

std::string refusal(const std::string &sender, const char *uid)
{
    return "refused: Sender " + sender + " (uid " + uid + ") is not allowed to perform " + ACTION;
}

class ZeltOnPrivateBus : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus.start()) << bus.failure();
        address.emplace("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
        g_autoptr(GError) error = nullptr;
        ASSERT_TRUE(zelt_init(&error)) << error->message;
        own = bus.connect(&error);
        ASSERT_NE(own, nullptr) << error->message;
    }
    void TearDown() override
    {
        g_clear_object(&own);
        zelt_release();
    }
    const char *own_name() const { return g_dbus_connection_get_unique_name(own); }

    PrivateBus bus;
    std::optional<ScopedEnv> address;
    GDBusConnection *own = nullptr; // runs as the test's user: root, or the euid this process has
};
} // namespace

TEST_F(ZeltOnPrivateBus, CallerAsRootOrAsOurOwnUserIsAllowed)
{
    EXPECT_EQ(check(own_name()), "allowed");
    EXPECT_EQ(check(own_name(), "com.vorn.mdnsdiscovery.Other"), "allowed");
}

TEST_F(ZeltOnPrivateBus, CallerAsNobodyIsRefusedWithItsUid)
{
    if (skip_root_tests())
        GTEST_SKIP() << "needs root to run a peer as nobody";
    Child peer;
    const std::string name = start_nobody_peer(peer, bus, "--clear-groups");
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(check(name.c_str()), refusal(name, NOBODY_UID));
}

TEST_F(ZeltOnPrivateBus, SenderTheBusCannotNameIsRefusedAsUidUnknown)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) departed = bus.connect(&error);
    ASSERT_NE(departed, nullptr) << error->message;
    const std::string departed_name = g_dbus_connection_get_unique_name(departed);
    ASSERT_TRUE(g_dbus_connection_close_sync(departed, nullptr, &error)) << error->message;
    ASSERT_TRUE(wait_for_name_owner(own, departed_name.c_str(), false, BUS_LIMIT_MS));

    for (const std::string &sender : {std::string(":1.99999"), departed_name, std::string("com.vorn.Unowned1")}) {
        SCOPED_TRACE(sender);
        EXPECT_EQ(check(sender.c_str()), refusal(sender, "unknown"));
    }
}

TEST_F(ZeltOnPrivateBus, MissingSenderOrActionIsRefused)
{
    struct Case {
        const char *sender, *action;
    };
    const Case cases[] = {{nullptr, ACTION}, {"", ACTION}, {own_name(), nullptr}, {own_name(), ""}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.sender ? c.sender : "(null)") + " / " + (c.action ? c.action : "(null)"));
        const std::string result = check(c.sender, c.action);
        EXPECT_EQ(result.rfind("refused: ", 0), 0u) << result;
        EXPECT_GT(result.size(), std::string("refused: ").size());
    }
}

TEST_F(ZeltOnPrivateBus, NothingIsAllowedOutsideInitAndRelease)
{
    EXPECT_TRUE(zelt_release());
    EXPECT_FALSE(zelt_release()); // nothing left to close
    EXPECT_EQ(check(own_name(), ACTION, ZELT_ERROR_FAILED).rfind("refused: ", 0), 0u);

    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(zelt_init(&error)) << error->message;
    ASSERT_TRUE(zelt_init(&error)) << error->message; // a second init keeps the open connection
    EXPECT_EQ(check(own_name()), "allowed");
}

TEST(Zelt, InitFailsWhereNoBusListens)
{
    g_autofree char *made = g_dir_make_tmp("zelt-test-XXXXXX", nullptr);
    ASSERT_NE(made, nullptr);
    const std::string dir = made;
    const std::string stale = dir + "/stale.socket";
    {
        // A socket file whose listener is gone, as a crashed bus leaves it.
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        g_strlcpy(address.sun_path, stale.c_str(), sizeof address.sun_path);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        close(fd);
    }
    for (const std::string &path : {dir + "/missing.socket", stale}) {
        SCOPED_TRACE(path);
        const ScopedEnv address("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + path);
        g_autoptr(GError) error = nullptr;
        EXPECT_FALSE(zelt_init(&error));
        ASSERT_NE(error, nullptr);
        EXPECT_TRUE(g_error_matches(error, ZELT_ERROR, ZELT_ERROR_FAILED));
        EXPECT_NE(std::string(error->message).find(path), std::string::npos) << error->message;
        EXPECT_FALSE(zelt_release()); // a failed init leaves nothing open
    }
    unlink(stale.c_str());
    rmdir(dir.c_str());
}

TEST(Zelt, BusGoingAwayRefusesCallersAndLeavesTheProcessRunning)
{
    std::optional<PrivateBus> bus(std::in_place);
    ASSERT_TRUE(bus->start()) << bus->failure();
    const ScopedEnv address("DBUS_SYSTEM_BUS_ADDRESS", bus->address());
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(zelt_init(&error)) << error->message;
    g_autoptr(GDBusConnection) client = bus->connect(&error);
    ASSERT_NE(client, nullptr) << error->message;
    const std::string name = g_dbus_connection_get_unique_name(client);

    bus.reset();
    // Our client and the library's connection learn of the close in the same main context; once ours has, the
    // library's close has been handled too, and a connection that ends the process on close would have done so.
    EXPECT_TRUE(spin_until([&] { return g_dbus_connection_is_closed(client) != FALSE; }, BUS_LIMIT_MS));
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(check(name.c_str()), refusal(name, "unknown"));
    EXPECT_TRUE(zelt_release());
}

// The group rule needs a group database with "mdns-discovery" in it. The check runs in a process of its own, in a
// private mount namespace where a copy of /etc/group with that group is bound over the real one; the namespace
// ends with that process, and the real file is never written.
TEST_F(ZeltOnPrivateBus, DiscoveryGroupMemberIsAllowedOnlyWhereTheGroupExists)
{
    if (skip_root_tests())
        GTEST_SKIP() << "needs root for peers as nobody and a mount namespace";
    // A gid no group has, so outside the namespace it names nothing.
    const std::string gid_text = std::to_string(free_user_and_group_id(20000));

    g_autofree char *real_group = nullptr;
    ASSERT_TRUE(g_file_get_contents("/etc/group", &real_group, nullptr, nullptr));
    const std::string group_copy = bus.dir() + "/group";
    ASSERT_TRUE(write_database_copy("/etc/group", group_copy, "mdns-discovery:x:" + gid_text + ":"));

    Child member, other;
    const std::string member_name = start_nobody_peer(member, bus, "--groups=" + gid_text);
    const std::string other_name = start_nobody_peer(other, bus, "--clear-groups");
    ASSERT_FALSE(member_name.empty());
    ASSERT_FALSE(other_name.empty());

    Child checker;
    std::vector<std::string> argv = mount_namespace_prefix({{group_copy, "/etc/group"}});
    argv.insert(argv.end(), {ZELT_CHECK_TOOL, ACTION, member_name, other_name, own_name()});
    ASSERT_TRUE(checker.spawn(argv));
    std::vector<std::string> lines;
    for (std::string line; checker.read_line(line, CHILD_LIMIT_MS);)
        lines.push_back(line);
    ASSERT_TRUE(checker.wait(CHILD_LIMIT_MS));
    EXPECT_TRUE(WIFEXITED(checker.status()) && WEXITSTATUS(checker.status()) == 0) << checker.status();
    EXPECT_EQ(lines, (std::vector<std::string>{"allowed", refusal(other_name, NOBODY_UID), "allowed"}));

    // Here the group does not exist, and the same gid grants nothing.
    EXPECT_EQ(check(member_name.c_str()), refusal(member_name, NOBODY_UID));
    g_autofree char *group_after = nullptr;
    ASSERT_TRUE(g_file_get_contents("/etc/group", &group_after, nullptr, nullptr));
    EXPECT_STREQ(group_after, real_group);
}
