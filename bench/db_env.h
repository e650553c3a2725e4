// The benchmark server's connection values, from the environment the test
// bench uses: ZORVAK_TEST_DB_HOST, _PORT, _USER, _PASSWORD, and BENCH_DB for
// the database.
#pragma once

#include "db/client.h"

// Opens and pings the connection; ends the process with a message on failure.
db::Connection benchConnection();
