/*
 * Holds the single boot-flag record, created on first use.
 */
#include "internal/config/config.h"

namespace config {

CommonBootFlags& BootFlags() {
  static CommonBootFlags flags;
  return flags;
}

}  // namespace config
