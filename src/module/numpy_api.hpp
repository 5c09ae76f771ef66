// NumPy's array interface, looked up on the first call that needs it.
#pragma once

namespace varnelle::py {

// Makes NumPy's interface available; on failure raises the internal fault and returns -1.
int ensure_numpy();

}  // namespace varnelle::py
