#include "vnlog.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
gboolean writer_installed = FALSE;
gboolean stdout_is_journal = FALSE; // decided once, when the writer is installed
gboolean stdout_mid_line = FALSE;   // the last g_print text did not end its line
GMutex output_lock;                 // GLib may log from its worker threads

struct LevelLabel {
    const char *name;
    const char *priority; // the journal's syslog priority prefix
};

LevelLabel level_label(GLogLevelFlags level)
{
    if (level & (G_LOG_LEVEL_ERROR | LOG_LEVEL_FAILURE))
        return {"error", "<3>"};
    if (level & G_LOG_LEVEL_CRITICAL)
        return {"critical", "<2>"};
    if (level & G_LOG_LEVEL_WARNING)
        return {"warning", "<4>"};
    if (level & G_LOG_LEVEL_INFO)
        return {"info", "<6>"};
    if (level & G_LOG_LEVEL_DEBUG)
        return {"debug", "<7>"};
    return {"message", "<5>"}; // G_LOG_LEVEL_MESSAGE, and user-defined levels other than 256
}

gboolean parse_unsigned(std::string_view text, guint64 *value)
{
    const std::string copy(text); // the GLib parser wants a terminated string
    return g_ascii_string_to_unsigned(copy.c_str(), 10, 0, G_MAXUINT64, value, nullptr);
}

// systemd connects a service's standard output to the journal and names that stream in JOURNAL_STREAM as
// "DEVICE:INODE"; a value inherited from a parent whose output went elsewhere does not match our descriptor.
gboolean stdout_is_journal_stream(void)
{
    const char *stream = g_getenv("JOURNAL_STREAM");
    if (stream == nullptr)
        return FALSE;
    const std::string_view value(stream);
    const size_t colon = value.find(':');
    guint64 device = 0, inode = 0;
    if (colon == std::string_view::npos || !parse_unsigned(value.substr(0, colon), &device) ||
        !parse_unsigned(value.substr(colon + 1), &inode))
        return FALSE;
    struct stat out {
    };
    if (fstat(STDOUT_FILENO, &out) != 0)
        return FALSE;
    return guint64(out.st_dev) == device && guint64(out.st_ino) == inode;
}

std::string_view field_text(const GLogField &field)
{
    const char *value = static_cast<const char *>(field.value);
    if (value == nullptr)
        return {};
    return field.length < 0 ? std::string_view(value) : std::string_view(value, size_t(field.length));
}

void append_escape(std::string &line, const char *format, unsigned value)
{
    char escape[8];
    g_snprintf(escape, sizeof escape, format, value);
    line += escape;
}

// One message is one line of plain text: a reader of the output (or the journal) must not take a continuation for
// a message of its own, and a terminal must not act on what a caller or a peer put into a message. Trailing line
// breaks are dropped; every other control byte is written as \xNN, a C1 control character (U+0080 to U+009F, two
// bytes in UTF-8) as \u00NN.
void append_one_line(std::string &line, std::string_view text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    for (size_t i = 0; i < text.size(); i++) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0u;
        if (byte < 0x20 || byte == 0x7f) {
            append_escape(line, "\\x%02x", byte);
        } else if (byte == 0xc2 && next >= 0x80 && next <= 0x9f) {
            append_escape(line, "\\u%04x", next);
            i++;
        } else {
            line += text[i];
        }
    }
}

std::string format_line(GLogLevelFlags level, std::string_view domain, std::string_view message)
{
    const LevelLabel label = level_label(level);
    std::string line;
    line.reserve(message.size() + domain.size() + 16);
    if (stdout_is_journal) {
        line += label.priority;
    } else {
        line += label.name;
        line += ": ";
    }
    if (!domain.empty()) {
        append_one_line(line, domain);
        line += ": ";
    }
    append_one_line(line, message);
    line += '\n';
    return line;
}

void write_stdout(std::string_view text, gboolean is_log_line)
{
    g_mutex_lock(&output_lock);
    if (is_log_line && stdout_mid_line)
        fputc('\n', stdout); // a log line never continues a g_print line
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
    if (!text.empty())
        stdout_mid_line = !is_log_line && text.back() != '\n';
    g_mutex_unlock(&output_lock);
}

GLogWriterOutput write_log_line(GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer) noexcept
{
    std::string_view message, domain;
    gboolean have_domain = FALSE;
    for (gsize i = 0; i < n_fields; i++) {
        if (g_strcmp0(fields[i].key, "MESSAGE") == 0) {
            message = field_text(fields[i]);
        } else if (g_strcmp0(fields[i].key, "GLIB_DOMAIN") == 0) {
            domain = field_text(fields[i]);
            have_domain = TRUE;
        }
    }
    if ((level & G_LOG_LEVEL_DEBUG) &&
        g_log_writer_default_would_drop(G_LOG_LEVEL_DEBUG, have_domain ? std::string(domain).c_str() : nullptr))
        return G_LOG_WRITER_HANDLED;
    // GLib ends the process after this returns for G_LOG_LEVEL_ERROR; the line is flushed by then.
    write_stdout(format_line(level, domain, message), TRUE);
    return G_LOG_WRITER_HANDLED;
}

void print_to_stdout(const char *text) noexcept
{
    write_stdout(text != nullptr ? text : "", FALSE);
}
} // namespace

gboolean vn_log_stdout(void)
{
    if (writer_installed)
        return TRUE; // GLib allows one writer per process
    stdout_is_journal = stdout_is_journal_stream();
    g_log_set_writer_func(write_log_line, nullptr, nullptr);
    g_set_print_handler(print_to_stdout);
    writer_installed = TRUE;
    return TRUE;
}
