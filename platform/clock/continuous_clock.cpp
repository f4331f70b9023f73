/*
 * Waits on a kernel timer whose descriptor a Qt socket notifier watches. sleep() arms the timer
 * and stores the callback; fire() or cancel() later takes the callback out and calls it once.
 */
#include "platform/clock/continuous_clock.h"

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <algorithm>
#include <cstdint>
#include <utility>

namespace nolt_platform {

std::chrono::nanoseconds continuousNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

ContinuousSleeper::ContinuousSleeper() {
  fd_ = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd_ < 0) return;
  notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
  // Stays off except while a wait runs.
  notifier_->setEnabled(false);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { fire(); });
}

ContinuousSleeper::~ContinuousSleeper() {
  // Destruction drops a running wait without calling its callback.
  done_ = nullptr;
  // The notifier must go before the descriptor it watches is closed.
  notifier_.reset();
  if (fd_ >= 0) ::close(fd_);
}

bool ContinuousSleeper::sleep(std::chrono::nanoseconds duration, Done done) {
  // Ends the old wait first, since there is one timer and one callback slot.
  cancel();
  if (fd_ < 0) return false;
  // Armed absolute, so the deadline does not drift with the time taken here.
  const auto deadline = continuousNow() + std::max(duration, std::chrono::nanoseconds(1));
  itimerspec spec{};
  // Splits the count: 1,500,000,000 ns is 1 s and 500,000,000 ns.
  spec.it_value.tv_sec = static_cast<time_t>(deadline.count() / 1'000'000'000);
  spec.it_value.tv_nsec = static_cast<long>(deadline.count() % 1'000'000'000);
  if (::timerfd_settime(fd_, TFD_TIMER_ABSTIME, &spec, nullptr) != 0) return false;
  done_ = std::move(done);
  notifier_->setEnabled(true);
  return true;
}

void ContinuousSleeper::cancel() {
  if (fd_ >= 0) {
    const itimerspec off{};
    ::timerfd_settime(fd_, 0, &off, nullptr);
    // The descriptor is non-blocking, so this returns at once when no expiry is pending.
    std::uint64_t expirations;
    (void)!::read(fd_, &expirations, sizeof expirations);
  }
  if (notifier_) notifier_->setEnabled(false);
  if (auto done = std::exchange(done_, nullptr)) done(false);
}

void ContinuousSleeper::fire() {
  std::uint64_t expirations = 0;
  if (::read(fd_, &expirations, sizeof expirations) != sizeof expirations) return;  // spurious
  notifier_->setEnabled(false);
  // The slot is emptied and the notifier switched off before the call, so the callback can start a
  // new wait.
  if (auto done = std::exchange(done_, nullptr)) done(true);
}

}  // namespace nolt_platform
