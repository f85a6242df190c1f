// What the tests and fuzz targets of the provider-neutral part use directly: the pure functions of names.cpp and the
// bounds they keep to. The library's files include the header of each layer they call instead.
#ifndef DNSSD_CORE_INTERNAL_H
#define DNSSD_CORE_INTERNAL_H

#include "names.h"

#endif // DNSSD_CORE_INTERNAL_H
