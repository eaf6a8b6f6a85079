// How many processors this process may run on: its affinity mask where the system has one
// (taskset, cgroups' cpusets), not the machine's total, so that threads sized by it do not
// outnumber the cores they share.
#pragma once

namespace clash::os {

// At least 1.
int usableCpuCount();

}  // namespace clash::os
