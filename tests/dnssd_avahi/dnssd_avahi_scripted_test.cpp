// The DNS-SD client library against a scripted responder on a private bus: it owns avahi-daemon's name and answers
// record browsers as a script says, for timings and orders a live avahi-daemon shows only under load, if at all.
#include <dns_sd.h>

#include "dnssd_avahi_internal.h"
#include "main_context.h"
#include "private_bus.h"

#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace
{

constexpr guint WAIT_MSEC = 10000;

constexpr const char *RESPONDER_XML = R"(<node>
  <interface name="org.freedesktop.Avahi.Server">
    <method name="RecordBrowserNew">
      <arg direction="in" type="i"/><arg direction="in" type="i"/><arg direction="in" type="s"/>
      <arg direction="in" type="q"/><arg direction="in" type="q"/><arg direction="in" type="u"/>
      <arg direction="out" type="o"/>
    </method>
  </interface>
  <interface name="org.freedesktop.Avahi.RecordBrowser">
    <method name="Free"/>
  </interface>
</node>)";

// What the scripted responder reports for one record type, `delay_ms` after it made the browser (or, with
// `before_answer`, before it answers the call that makes it): each address as ItemNew, then CacheExhausted; and
// `late_ms` after that, each of `late` as ItemNew, as an answer from the network would come.
struct RecordScript {
    guint delay_ms = 0;
    std::vector<std::vector<guint8>> addresses;
    bool before_answer = false;
    guint late_ms = 0;
    std::vector<std::vector<guint8>> late = {};
};

// Owns org.freedesktop.Avahi on the bus and runs on the test's default main context.
class ScriptedResponder
{
  public:
    ScriptedResponder(GDBusConnection *bus, std::map<guint16, RecordScript> scripts)
        : bus_(bus), scripts_(std::move(scripts))
    {
        node_ = g_dbus_node_info_new_for_xml(RESPONDER_XML, nullptr);
        g_assert(node_ != nullptr);
        server_id_ = register_at("/", 0);
    }
    ~ScriptedResponder()
    {
        for (const auto &browser : browsers_)
            for (const guint timer : {browser->timer, browser->late_timer})
                if (timer != 0)
                    g_source_remove(timer);
        for (guint id : objects_)
            g_dbus_connection_unregister_object(bus_, id);
        g_dbus_connection_unregister_object(bus_, server_id_);
        g_dbus_node_info_unref(node_);
    }
    ScriptedResponder(const ScriptedResponder &) = delete;
    ScriptedResponder &operator=(const ScriptedResponder &) = delete;

    bool own_name(std::string *why)
    {
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) reply =
            g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "RequestName", g_variant_new("(su)", "org.freedesktop.Avahi", 4u),
                                        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (reply == nullptr)
            *why = error->message;
        return reply != nullptr;
    }

  private:
    struct Browser {
        ScriptedResponder *self;
        std::string path, client;
        guint16 rrtype;
        guint timer = 0; // until the script has run
        guint late_timer = 0;
    };

    guint register_at(const char *path, size_t interface)
    {
        static const GDBusInterfaceVTable vtable = {method_cb, nullptr, nullptr, {}};
        return g_dbus_connection_register_object(bus_, path, node_->interfaces[interface], &vtable, this, nullptr,
                                                 nullptr);
    }

    static void method_cb(GDBusConnection *, const char *sender, const char *, const char *, const char *method,
                          GVariant *params, GDBusMethodInvocation *invocation, gpointer data)
    {
        auto *self = static_cast<ScriptedResponder *>(data);
        if (g_str_equal(method, "RecordBrowserNew")) {
            guint16 rrtype = 0;
            g_variant_get(params, "(ii&sqqu)", nullptr, nullptr, nullptr, nullptr, &rrtype, nullptr);
            std::string browser_path = "/Client1/RecordBrowser" + std::to_string(++self->made_);
            self->browsers_.push_back(std::make_unique<Browser>(Browser{self, browser_path, sender, rrtype, 0}));
            Browser *browser = self->browsers_.back().get();
            self->objects_.push_back(self->register_at(browser_path.c_str(), 1));
            const RecordScript &script = self->scripts_[rrtype];
            if (script.before_answer)
                self->report(browser);
            else
                browser->timer = g_timeout_add(script.delay_ms, report_cb, browser);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", browser_path.c_str()));
        } else {
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    static gboolean report_cb(gpointer data)
    {
        auto *browser = static_cast<Browser *>(data);
        browser->timer = 0;
        browser->self->report(browser);
        return G_SOURCE_REMOVE;
    }

    static gboolean late_cb(gpointer data)
    {
        auto *browser = static_cast<Browser *>(data);
        browser->late_timer = 0;
        for (const auto &bytes : browser->self->scripts_[browser->rrtype].late)
            browser->self->item_new(browser, bytes);
        return G_SOURCE_REMOVE;
    }

    void report(Browser *browser)
    {
        const RecordScript &script = scripts_[browser->rrtype];
        for (const auto &bytes : script.addresses)
            item_new(browser, bytes);
        emit(browser, "CacheExhausted", nullptr);
        if (!script.late.empty())
            browser->late_timer = g_timeout_add(script.late_ms, late_cb, browser);
    }

    void item_new(const Browser *browser, const std::vector<guint8> &bytes)
    {
        GVariant *rdata = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
        emit(browser, "ItemNew",
             g_variant_new("(iisqq@ayu)", 2, 0, "slow.local", guint16(1), browser->rrtype, rdata, 0u));
    }

    void emit(const Browser *browser, const char *member, GVariant *params)
    {
        g_dbus_connection_emit_signal(bus_, browser->client.c_str(), browser->path.c_str(),
                                      "org.freedesktop.Avahi.RecordBrowser", member, params, nullptr);
    }

    GDBusConnection *bus_;
    std::map<guint16, RecordScript> scripts_;
    GDBusNodeInfo *node_ = nullptr;
    guint server_id_ = 0;
    unsigned made_ = 0;
    std::vector<std::unique_ptr<Browser>> browsers_;
    std::vector<guint> objects_;
};

struct AddressReply {
    DNSServiceFlags flags;
    DNSServiceErrorType error;
    int family;
};

void address_cb(DNSServiceRef, DNSServiceFlags flags, uint32_t, DNSServiceErrorType error, const char *,
                const sockaddr *address, uint32_t, void *context)
{
    static_cast<std::vector<AddressReply> *>(context)->push_back(
        {flags, error, address != nullptr ? address->sa_family : AF_UNSPEC});
}

class ScriptedResponderTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus_.start()) << bus_.failure();
        g_autoptr(GError) error = nullptr;
        owner_.reset(bus_.connect(&error));
        ASSERT_NE(owner_, nullptr) << error->message;
        // The library reaches the responder through the system bus address.
        g_setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.address().c_str(), TRUE);
    }
    void TearDown() override { g_unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }

    PrivateBus bus_;
    BusConnection owner_;
};

const std::vector<guint8> V4 = {192, 0, 2, 7};
const std::vector<guint8> V6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};

// The families in the first batch of an address query for both families, against a responder that runs `scripts`.
void expect_first_batch_holds_both(GDBusConnection *owner, std::map<guint16, RecordScript> scripts)
{
    ScriptedResponder responder(owner, std::move(scripts));
    std::string why;
    ASSERT_TRUE(responder.own_name(&why)) << why;

    std::vector<AddressReply> replies;
    DNSServiceRef ref = nullptr;
    ASSERT_EQ(DNSServiceGetAddrInfo(&ref, 0, 0, kDNSServiceProtocol_IPv4 | kDNSServiceProtocol_IPv6, "slow.local.",
                                    address_cb, &replies),
              kDNSServiceErr_NoError);
    const std::unique_ptr<_DNSServiceRef_t, decltype(&DNSServiceRefDeallocate)> owned(ref, DNSServiceRefDeallocate);
    g_autoptr(GIOChannel) channel = g_io_channel_unix_new(DNSServiceRefSockFD(ref));
    const guint watch = g_io_add_watch(
        channel, G_IO_IN,
        [](GIOChannel *, GIOCondition, gpointer p) -> gboolean {
            DNSServiceProcessResult(static_cast<DNSServiceRef>(p));
            return TRUE;
        },
        ref);
    // The first batch is what an engine that ends the query at its first reply without MoreComing keeps.
    const bool batch_ended =
        spin_until([&] { return !replies.empty() && !(replies.back().flags & kDNSServiceFlagsMoreComing); }, WAIT_MSEC);
    g_source_remove(watch);
    ASSERT_TRUE(batch_ended);
    ASSERT_EQ(replies.size(), 2u) << "the first batch ended after one address";
    std::vector<int> families;
    for (const AddressReply &reply : replies) {
        EXPECT_EQ(reply.error, kDNSServiceErr_NoError);
        EXPECT_TRUE(reply.flags & kDNSServiceFlagsAdd);
        families.push_back(reply.family);
    }
    std::sort(families.begin(), families.end());
    EXPECT_EQ(families, (std::vector<int>{AF_INET, AF_INET6}));
}

// The batch of an address query holds every address avahi-daemon had cached, also when the responder takes longer
// to report its cache than the wait for a host that has none: a busy responder must not cost a host its address.
TEST_F(ScriptedResponderTest, AddressQueryWaitsForEachFamilysCacheHoweverLongItTakes)
{
    expect_first_batch_holds_both(owner_.get(), {{1, {800, {V4}}}, {28, {1000, {V6}}}});
}

// A host's address records may come in more than one message, and avahi caches each as it takes it in: on a busy
// network a host's A record is often cached while its AAAA record is still on its way. The batch waits for the
// family the cache lacks, whatever the other family's cache held.
TEST_F(ScriptedResponderTest, AFamilyTheCacheLacksIsAwaitedAlsoWhenTheOtherCameFromIt)
{
    RecordScript only_late;
    only_late.late_ms = 200;
    only_late.late = {V6};
    expect_first_batch_holds_both(owner_.get(), {{1, {0, {V4}}}, {28, only_late}});
}

// What the library knew of avahi-daemon on a bus that went away says nothing of the next one: a start call after it
// asks the new bus, and is answered there.
TEST_F(ScriptedResponderTest, AStartCallAfterTheBusWentAwayAsksTheBusItReachesNow)
{
    {
        PrivateBus first;
        ASSERT_TRUE(first.start()) << first.failure();
        g_autoptr(GError) error = nullptr;
        BusConnection owner(first.connect(&error));
        ASSERT_NE(owner, nullptr) << error->message;
        g_setenv("DBUS_SYSTEM_BUS_ADDRESS", first.address().c_str(), TRUE);
        expect_first_batch_holds_both(owner.get(), {{1, {0, {V4}}}, {28, {0, {V6}}}});
    }
    // The first bus is gone; once the library has let go of its links there, the fixture's bus is the system bus.
    ASSERT_TRUE(spin_until([] { return dnssd_avahi_link_count() == 0; }, WAIT_MSEC));
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.address().c_str(), TRUE);
    expect_first_batch_holds_both(owner_.get(), {{1, {0, {V4}}}, {28, {0, {V6}}}});
}

// What a record browser reports before the answer that names it still reaches it, in its order.
TEST_F(ScriptedResponderTest, SignalsSentBeforeTheBrowsersPathIsKnownStillReachIt)
{
    expect_first_batch_holds_both(owner_.get(), {{1, {0, {V4}, true}}, {28, {0, {V6}, true}}});
}

} // namespace
