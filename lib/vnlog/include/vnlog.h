// Logging of the device: routes every GLib message of the process to standard output.
#pragma once

#include <glib.h>

G_BEGIN_DECLS

// Installs the process's GLib log writer: one line per message on standard output, "LEVEL: TEXT" or
// "LEVEL: DOMAIN: TEXT", flushed per line; journal priority prefixes ("<3>TEXT") when standard output is the
// systemd journal. Call it once, before anything is logged. Returns TRUE when the writer was installed.
gboolean vn_log_stdout(void);

G_END_DECLS
