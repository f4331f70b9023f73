#pragma once

// What one core exchange of the AI client asks and answers, and every
// failure an AI operation can meet. Plain values, usable on any thread.

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>
#include <variant>

#include "app/ai/ai_default_service.h"
#include "app/ai/ai_transport.h"
#include "app/ai/device_authentication.h"
#include "app/bridge/app_error.h"
#include "nolt/v1/ai.pb.h"
#include "shared/base/result.h"

namespace nolt_app {

struct AiCancelled {
  bool operator==(const AiCancelled&) const = default;
};

// Any failure an AI operation can meet.
using AiFailure = std::variant<AppError, AiTransportError, AiCancelled, AiUrlError, AiDefaultServiceError,
                               AiDeviceAuthenticationError, AiHttpStatus>;
using AiQueryResult = nolt_shared::Result<nolt::v1::AiReply, AiFailure>;

using AiCoreRequest = std::variant<nolt::v1::AiCommand, nolt::v1::AiPrepareRequest, nolt::v1::AiIngestResponse>;

// The core's dotted code of a failure; empty for any other failure.
inline std::string aiFailureCode(const AiFailure& failure) {
  if (const auto* app = std::get_if<AppError>(&failure)) return errorCode(*app);
  return {};
}

template <std::size_t N>
bool aiFailureCodeIn(const AiFailure& failure, const char* const (&codes)[N]) {
  const std::string code = aiFailureCode(failure);
  return std::any_of(std::begin(codes), std::end(codes), [&](const char* c) { return code == c; });
}

}  // namespace nolt_app
