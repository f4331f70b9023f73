#pragma once

#include "platform/ipc/connection.h"

struct TestPeer {};
