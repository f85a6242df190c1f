// The multicast DNS codec.
#include "message.h"
