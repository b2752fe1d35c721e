/*
 * Compiles this instantiation here once; the header's extern template declaration keeps other
 * files from compiling it.
 */
#include "firewall/allowed_packages.h"

namespace tovik::firewall {

template class BasicAllowedPackages<core::PrefixHash>;

}  // namespace tovik::firewall
