// The service needs libsystemd, which this build did not have.
#include <cstdio>

#include "garvconsole/machine_lock.h"
#include "garvconsole/service.h"

namespace garvconsole {

int serve() {
    std::fprintf(stderr, "garvconsole: this garvconsole was built without its service (no libsystemd)\n");
    return USAGE;
}

}  // namespace garvconsole
