/*
 * Turns QtKeychain's asynchronous jobs into blocking calls. Impl owns a thread and an object
 * living on it; run() posts a job there, and the caller sleeps on a future until the finished
 * signal fills it. add, update and remove hold one process-wide lock, and the first two look the
 * item up under it before they write. read takes no lock, which lets them call it while holding
 * theirs.
 */
#include <qt6keychain/keychain.h>

#include <QObject>
#include <QThread>
#include <future>

#include "platform/keychain/keychain.h"

namespace nolt_platform {

namespace {

using namespace keychain_status;

// Only a definite "not found" becomes kItemNotFound. Everything else is kFailed, so add never
// takes a locked store for an empty one.
int statusOf(QKeychain::Error error) {
  switch (error) {
    case QKeychain::NoError: return kOk;
    case QKeychain::EntryNotFound: return kItemNotFound;
    default: return kFailed;
  }
}

std::mutex& addLock() {
  static std::mutex mu;
  return mu;
}

}  // namespace

struct SecretServiceKeychain::Impl {
  QThread thread;
  QObject* context = nullptr;  // lives on `thread`

  // Work posted to the context before the thread's event loop is running waits in its queue, so
  // run() may be called at once.
  Impl() {
    thread.setObjectName("nolt-keychain");
    thread.start();
    context = new QObject;
    context->moveToThread(&thread);
  }
  ~Impl() {
    // The context is deleted on the thread it belongs to, and the blocking call needs that loop
    // still running, so it comes before quit(). Called from the layer's own thread it would
    // deadlock.
    QMetaObject::invokeMethod(
        context, [c = context] { delete c; }, Qt::BlockingQueuedConnection);
    thread.quit();
    thread.wait();
  }

  // Runs one job on the layer's thread and waits for it to finish.
  template <typename JobT, typename Prepare, typename Collect>
  auto run(const std::string& service, const std::string& account, Prepare prepare, Collect collect) {
    using Out = decltype(collect(std::declval<JobT&>()));
    std::promise<Out> done;
    auto future = done.get_future();
    // Capturing by reference holds because the caller stays in future.get() until the job is done.
    // A call from the layer's own thread would block the loop that has to finish it.
    QMetaObject::invokeMethod(context, [&] {
      auto* job = new JobT(QString::fromStdString(service));
      // The job must outlive its finished signal, where collect reads its result; deleteLater then
      // frees it from the event loop.
      job->setAutoDelete(false);
      // Without this setting QtKeychain could fall back to storing the secret as plain text.
      job->setInsecureFallback(false);
      job->setKey(QString::fromStdString(account));
      prepare(*job);
      QObject::connect(job, &QKeychain::Job::finished, job, [&done, job, collect](QKeychain::Job*) {
        done.set_value(collect(*job));
        job->deleteLater();
      });
      job->start();
    });
    return future.get();
  }
};

SecretServiceKeychain::SecretServiceKeychain() : impl_(std::make_unique<Impl>()) {}
SecretServiceKeychain::~SecretServiceKeychain() = default;

KeychainRead SecretServiceKeychain::read(const std::string& service, const std::string& account) {
  return impl_->run<QKeychain::ReadPasswordJob>(
      service, account, [](QKeychain::ReadPasswordJob&) {},
      [](QKeychain::ReadPasswordJob& job) {
        KeychainRead r{statusOf(job.error()), {}};
        // Binary data keeps NUL bytes; on any other status the data stays empty.
        if (r.status == kOk) r.data = job.binaryData().toStdString();
        return r;
      });
}

int SecretServiceKeychain::update(const std::string& service, const std::string& account, const std::string& data) {
  std::lock_guard lock(addLock());
  // A write job creates a missing item, so the lookup is what makes update fail with
  // kItemNotFound.
  const int found = read(service, account).status;
  if (found != kOk) return found;
  return impl_->run<QKeychain::WritePasswordJob>(
      service, account, [&](QKeychain::WritePasswordJob& job) { job.setBinaryData(QByteArray::fromStdString(data)); },
      [](QKeychain::WritePasswordJob& job) { return statusOf(job.error()); });
}

int SecretServiceKeychain::add(const std::string& service, const std::string& account, const std::string& data) {
  std::lock_guard lock(addLock());
  const int found = read(service, account).status;
  if (found == kOk) return kDuplicateItem;
  // A failed lookup proves nothing about the item, so the write, which would replace an existing
  // one, is not tried.
  if (found != kItemNotFound) return found;
  return impl_->run<QKeychain::WritePasswordJob>(
      service, account, [&](QKeychain::WritePasswordJob& job) { job.setBinaryData(QByteArray::fromStdString(data)); },
      [](QKeychain::WritePasswordJob& job) { return statusOf(job.error()); });
}

int SecretServiceKeychain::remove(const std::string& service, const std::string& account) {
  // Keeps a removal from falling between the lookup and the write of an add or update in this
  // process.
  std::lock_guard lock(addLock());
  return impl_->run<QKeychain::DeletePasswordJob>(
      service, account, [](QKeychain::DeletePasswordJob&) {},
      [](QKeychain::DeletePasswordJob& job) { return statusOf(job.error()); });
}

}  // namespace nolt_platform
