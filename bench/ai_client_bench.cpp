// The AI client's two hot paths beside their bare library cost: a provider
// send (through the worker hop) against one fresh curl handle posting the
// same body to the same loopback server, and a request signature against a
// body digest plus one EVP_DigestSign of the same text with the same key.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <future>
#include <thread>

#include "app/ai/ai_transport.h"
#include "app/ai/device_authentication.h"

namespace {

using namespace nolt_app;

// Binding happens before the thread starts, so port is known when url() is first called. The
// constructor returns only once the server is running; otherwise the first post could fail.
struct Server {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  Server() {
    server.Post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"choices\":[]}", "application/json");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    // stop() makes listen_after_bind() return; without it join() would wait forever.
    server.stop();
    thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions"; }
};

Server& server() {
  // Started on first use and shared by both post benchmarks, so they talk to the same server and
  // its start falls outside their loops.
  static Server s;
  return s;
}

void BM_ProviderSend(benchmark::State& state) {
  AiTransport transport;
  const std::string body(static_cast<std::size_t>(state.range(0)), 'x');
  const std::string url = server().url();
  for (auto _ : state) {
    // send() reports through a callback, so waiting on the future keeps one request in flight and
    // keeps the promise alive until its result is set.
    std::promise<bool> done;
    transport.send(body, url, "bench-key", nullptr, [&](AiSendResult r) { done.set_value(r.ok()); });
    if (!done.get_future().get()) state.SkipWithError("send failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// Real time is needed because the work happens on another thread, which the CPU time of the
// benchmark thread would leave out.
BENCHMARK(BM_ProviderSend)->Arg(4096)->Arg(65536)->UseRealTime();

// curl treats any other return value as a write error and fails the transfer; without a callback
// it would print the response to stdout.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

void BM_BareCurlPost(benchmark::State& state) {
  const std::string body(static_cast<std::size_t>(state.range(0)), 'x');
  const std::string url = server().url();
  for (auto _ : state) {
    // A fresh handle has no connection to reuse, so each iteration also pays for connecting.
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Authorization: Bearer bench-key");
    // The empty value stops curl from adding its own Expect header and waiting for a 100 Continue
    // before it sends the body.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // curl keeps only the pointer, so body must outlive the perform call. The explicit size below
    // spares it a strlen.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("post failed");
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BareCurlPost)->Arg(4096)->Arg(65536)->UseRealTime();

const std::string kOrigin = "https://ai.nolt.invalid";

// Members are initialised in the order declared, and that order matters: store needs keychain,
// auth needs store, and key is read from raw. The two callbacks return constants, so their values
// are the same in every iteration.
struct SignFixture {
  nolt_platform::FakeKeychain keychain;
  AiDeviceKeychain store{keychain, kOrigin};
  AiDeviceAuthentication auth{*AiInstallationMetadata::make("0b6c3f4e-9d2a-4c1b-8e7f-123456789abc", "1.0"), store,
                              kOrigin, [] { return 1'767'000'000.0; },
                              [] { return std::string("1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d"); }};
  std::string raw = *AiDeviceAuthentication::generateKey();
  AiSigningKey key =
      std::move(*AiDeviceAuthentication::privateKey(reinterpret_cast<const unsigned char*>(raw.data()), raw.size()));
};

AiServiceRequest requestOf(std::size_t bytes) {
  // Size 0 stands for a request with no body at all, not a POST with an empty one.
  if (bytes == 0) return {kOrigin + "/v2/devices/self", "DELETE"};
  return {kOrigin + "/v2/evaluations", "POST", {{"Idempotency-Key", "bench-key-0001"}}, std::string(bytes, 'x')};
}

void BM_SignRequest(benchmark::State& state) {
  SignFixture f;
  const AiServiceRequest request = requestOf(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto signed_ = f.auth.sign(request, f.key.get());
    benchmark::DoNotOptimize(signed_);
  }
}
BENCHMARK(BM_SignRequest)->Arg(0)->Arg(49152);

void BM_BareSign(benchmark::State& state) {
  SignFixture f;
  const AiServiceRequest request = requestOf(static_cast<std::size_t>(state.range(0)));
  // Built once before the loop, so composing the text is not timed. It is the same for both sizes;
  // only the digested body changes.
  const std::string text =
      f.auth.canonicalText("POST", "/v2/evaluations", std::string(64, 'd'), "1767000000000",
                           "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d", "bench-key-0001", std::string(64, 'h'));
  for (auto _ : state) {
    unsigned char digest[32];
    unsigned int n = 0;
    // The conditional yields a new string whose life the reference extends, so a missing body is
    // digested as zero bytes.
    const std::string& body = request.body ? *request.body : std::string();
    EVP_Digest(body.data(), body.size(), digest, &n, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    unsigned char sig[80];
    // Set anew each time, since EVP_DigestSign reads the buffer's capacity from it and overwrites
    // it with the signature's length.
    size_t sigSize = sizeof sig;
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, f.key.get());
    EVP_DigestSign(md, sig, &sigSize, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    benchmark::DoNotOptimize(sig);
    EVP_MD_CTX_free(md);
  }
}
BENCHMARK(BM_BareSign)->Arg(0)->Arg(49152);

}  // namespace

BENCHMARK_MAIN();
