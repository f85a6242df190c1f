// rig_txt_query ADDRESS INSTANCE TYPE: asks the mDNS responder at ADDRESS (IPv4, port 5353) for the TXT record of
// "INSTANCE.TYPE.local" with a one-shot unicast query and prints its items one per line, in the order they have on
// the wire. Exit status 0 when an answer came, 1 on no answer within 5 s, 2 on bad arguments.
//
// This is the rig's independent view of a record: it reads the packet itself, so the tests can pin the order that
// a layout's TXT items have on the network, whatever a client library does with them.
#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace
{
constexpr uint16_t MDNS_PORT = 5353;
constexpr uint16_t TYPE_TXT = 16;
constexpr uint16_t CLASS_IN = 1;
constexpr int ANSWER_LIMIT_MS = 5000;
constexpr uint16_t QUERY_ID = 0x5254;

void put16(std::vector<uint8_t> &out, uint16_t v)
{
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

// The instance is one label whatever it holds; the type splits at its dots.
bool put_name(std::vector<uint8_t> &out, std::string_view instance, std::string_view type)
{
    std::vector<std::string_view> labels{instance};
    while (!type.empty()) {
        const size_t dot = type.find('.');
        labels.push_back(type.substr(0, dot));
        type = dot == std::string_view::npos ? std::string_view{} : type.substr(dot + 1);
    }
    labels.push_back("local");
    for (std::string_view label : labels) {
        if (label.empty() || label.size() > 63)
            return false;
        out.push_back(uint8_t(label.size()));
        out.insert(out.end(), label.begin(), label.end());
    }
    out.push_back(0);
    return true;
}

struct Reader {
    const uint8_t *data;
    size_t size;
    size_t at = 0;
    bool ok = true;

    uint16_t get16()
    {
        if (at + 2 > size) {
            ok = false;
            return 0;
        }
        const uint16_t v = uint16_t(data[at] << 8 | data[at + 1]);
        at += 2;
        return v;
    }
    // Steps over a name, compressed or not.
    void skip_name()
    {
        while (ok) {
            if (at >= size) {
                ok = false;
                return;
            }
            const uint8_t len = data[at];
            if ((len & 0xc0) == 0xc0) {
                at += 2;
                ok = at <= size;
                return;
            }
            if (len == 0) {
                at++;
                return;
            }
            at += 1 + size_t(len);
        }
    }
};

// Prints the items of the first TXT answer; false when the packet holds none.
bool print_txt_answer(const uint8_t *packet, size_t size)
{
    Reader r{packet, size};
    if (r.get16() != QUERY_ID)
        return false;
    r.get16(); // flags
    const uint16_t questions = r.get16();
    const uint16_t answers = r.get16();
    r.get16();
    r.get16();
    for (uint16_t i = 0; i < questions && r.ok; i++) {
        r.skip_name();
        r.at += 4;
    }
    for (uint16_t i = 0; i < answers && r.ok; i++) {
        r.skip_name();
        const uint16_t type = r.get16();
        r.get16(); // class, with the cache-flush bit
        r.get16(); // TTL
        r.get16();
        const uint16_t rdlength = r.get16();
        if (!r.ok || r.at + rdlength > size)
            return false;
        if (type == TYPE_TXT) {
            for (size_t at = r.at; at < r.at + rdlength;) {
                const size_t len = packet[at];
                if (at + 1 + len > r.at + rdlength)
                    return false;
                fwrite(packet + at + 1, 1, len, stdout);
                fputc('\n', stdout);
                at += 1 + len;
            }
            return true;
        }
        r.at += rdlength;
    }
    return false;
}

int64_t now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
} // namespace

int main(int argc, char **argv)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(MDNS_PORT);
    std::vector<uint8_t> query;
    put16(query, QUERY_ID);
    for (int i = 0; i < 5; i++)
        put16(query, i == 1 ? 1 : 0); // flags 0, one question, no other records
    if (argc != 4 || inet_pton(AF_INET, argv[1], &to.sin_addr) != 1 || !put_name(query, argv[2], argv[3])) {
        fprintf(stderr, "usage: rig_txt_query IPV4-ADDRESS INSTANCE TYPE\n");
        return 2;
    }
    put16(query, TYPE_TXT);
    put16(query, CLASS_IN);

    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("socket");
        return 1;
    }
    // A source port other than 5353 makes this a one-shot query, answered by unicast to that port.
    const int64_t deadline = now_ms() + ANSWER_LIMIT_MS;
    int64_t next_send = 0;
    for (int64_t now = now_ms(); now < deadline; now = now_ms()) {
        if (now >= next_send) {
            if (sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0)
                perror("sendto");
            next_send = now + 1000;
        }
        pollfd readable{fd, POLLIN, 0};
        if (poll(&readable, 1, int(std::min(next_send, deadline) - now)) <= 0)
            continue;
        uint8_t packet[9000];
        const ssize_t got = recv(fd, packet, sizeof packet, 0);
        if (got > 0 && print_txt_answer(packet, size_t(got))) {
            close(fd);
            return 0;
        }
    }
    close(fd);
    fprintf(stderr, "no TXT answer from %s\n", argv[1]);
    return 1;
}
