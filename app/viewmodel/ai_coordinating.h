#pragma once

// What the view model needs of the AI coordinator around clearing all data:
// suspending and resuming AI networking under a configuration generation;
// and what it hands the AI screens, when there is an AI client at all.

#include <cstdint>
#include <optional>
#include <string>

namespace nolt_app {

class AiScreenModel;

class AiCoordinating {
 public:
  virtual ~AiCoordinating() = default;
  virtual std::uint64_t configurationGeneration() const = 0;
  // Bumps the generation, suspends networking, cancels AI tasks; returns the
  // new generation.
  virtual std::uint64_t suspendNetworking() = 0;
  virtual void resumeNetworking() = 0;
  virtual void setError(std::optional<std::string> text) = 0;
  virtual void clearRetirementMessage() = 0;
  // Asks the core for the AI status and publishes it.
  virtual void refresh() = 0;
  // Null when there is no AI client (a stand-in): the screens leave AI out.
  virtual AiScreenModel* screenModel() { return nullptr; }
};

}  // namespace nolt_app
