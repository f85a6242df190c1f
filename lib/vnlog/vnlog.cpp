// Placeholder until the log writer lands.
#include "vnlog.h"
gboolean vn_log_stdout(void) { return FALSE; }
