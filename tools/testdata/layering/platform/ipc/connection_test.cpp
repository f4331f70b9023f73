#include "platform/ipc/connection.h"
#include "platform/ipc/ipc_test_support.h"
