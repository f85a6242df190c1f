// Logging of the device: routes every GLib message of the process to standard output.
#pragma once

#include <glib.h>

// The level the daemon logs its failures at: the first user-defined level (256), which the writer below labels
// "error" as it does G_LOG_LEVEL_ERROR, without the end of the process that GLib brings to that level.
inline constexpr auto LOG_LEVEL_FAILURE = GLogLevelFlags(1 << G_LOG_LEVEL_USER_SHIFT);

G_BEGIN_DECLS

// Installs the process's GLib log writer, which catches g_log and structured logging alike, for every log domain
// (the daemon's messages have none; GLib's own carry "GLib", "GLib-GIO" and so on).
//
// Each message becomes one line on standard output, flushed at once: "LEVEL: TEXT", or "LEVEL: DOMAIN: TEXT" when
// the message has a domain. LEVEL is
//   "error"     G_LOG_LEVEL_ERROR, and LOG_LEVEL_FAILURE
//   "critical"  G_LOG_LEVEL_CRITICAL
//   "warning"   G_LOG_LEVEL_WARNING
//   "message"   G_LOG_LEVEL_MESSAGE, and any other user-defined level
//   "info"      G_LOG_LEVEL_INFO: always written, whatever G_MESSAGES_DEBUG says
//   "debug"     G_LOG_LEVEL_DEBUG: written only when G_MESSAGES_DEBUG is "all" or names the message's domain
//               (a message without a domain needs "all"), as GLib's own writer decides
// When standard output is the systemd journal (JOURNAL_STREAM is "DEVICE:INODE" of standard output), the level name
// and its ": " give way to the journal priority: "<3>TEXT" for error, "<2>" critical, "<4>" warning, "<5>" message,
// "<6>" info, "<7>" debug; a domain still follows as "<4>DOMAIN: TEXT". This is decided once, here.
//
// Every line is one whole message of plain text: trailing line breaks are dropped, every other byte below 0x20
// (line breaks and tabs included) and 0x7F is written as "\xNN" (two lower-case hex digits), and a C1 control
// character (U+0080 to U+009F) as "\u00NN"; the domain is written the same way. A G_LOG_LEVEL_ERROR message is written
// and flushed, and then GLib ends the process as it always does for that level (with a trap or an abort signal).
//
// g_print is routed through the same output, so its text and the log lines keep their order, and a log line after a
// g_print text without a final newline starts on a line of its own. g_printerr still writes to standard error.
//
// Call it once, before anything is logged; a later call changes nothing. Returns TRUE when the writer is installed.
gboolean vn_log_stdout(void);

G_END_DECLS
