#pragma once
// The service's stages report through the process-wide logger; these tests
// point it at a file of the binary's own (made on first use, with the
// system log copy as in the service) and read back what one step wrote.

#include "test_logger.h"

namespace update_test {

// Marks the end of the log: Since() is what the step under test wrote.
inline zvk::test::LogMark MarkLog() {
    static zvk::test::TestLogger logger("ua_log", true);
    return logger.Mark();
}

}  // namespace update_test
