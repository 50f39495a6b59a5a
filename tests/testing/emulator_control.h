// Calls of the emulator's control interface (/_control/, tools/emulator/README.md) from C++ tests,
// over the project's own HTTP client. Failures are test failures; the result is the answer's JSON
// (null when the call failed).
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "engine/api/credentials.h"
#include "engine/env/env.h"
#include "engine/httputils/http_client.h"
#include "testing/emulator.h"

namespace tandrel::testing {

class EmulatorControl {
 public:
  EmulatorControl() : emu_(SharedEmulator()), client_(httputils::CreateHTTPClient()) {}

  const EmulatorInfo& info() const { return emu_; }

  nlohmann::json Call(const std::string& method, const std::string& path,
                      const nlohmann::json& body = nullptr) {
    httputils::Request r;
    r.method = method;
    r.url = emu_.base + "/_control" + path;
    if (!body.is_null()) {
      r.header.Set("Content-Type", "application/json");
      httputils::SetBody(r, body.dump());
    }
    auto resp = client_->Do(r);
    if (!resp) {
      ADD_FAILURE() << "control " << path << ": " << resp.error().Message();
      return nullptr;
    }
    if (resp->StatusCode >= 400) {
      ADD_FAILURE() << "control " << path << ": " << resp->StatusCode << " " << resp->Body;
      return nullptr;
    }
    return nlohmann::json::parse(resp->Body, nullptr, false);
  }

  // Makes env() an environment pointed at the emulator (its API and socket URLs) with
  // `clientID` and a credential store of its own; returns it.
  const EnvPtr& UseForApi(const std::string& clientID = "transfer/1.2.3") {
    env_ = NewEnv({.environment = "", .clientID = clientID, .apiUrl = emu_.base});
    return env_;
  }
  // The environment of the last UseForApi (made with the default client ID on first use).
  const EnvPtr& env() {
    if (!env_) UseForApi();
    return env_;
  }

  void Reset() { Call("POST", "/reset"); }

  // Forgets the emulator's state and stores a fresh token pair in env()'s credential store;
  // returns (authorization header value, refresh token).
  std::pair<std::string, std::string> ResetWithCredentials() {
    Reset();
    auto tokens = Tokens();
    env()->credentials->SetCredentials(tokens.first, tokens.second);
    return tokens;
  }
  void Settings(const nlohmann::json& changes) { Call("POST", "/settings", changes); }
  // (authorization header value, refresh token)
  std::pair<std::string, std::string> Tokens(std::optional<double> ttl = std::nullopt) {
    auto t = Call("POST", "/tokens", {{"ttl", ttl ? nlohmann::json(*ttl) : nlohmann::json()}});
    return {t["authorization"].get<std::string>(), t["refresh_token"].get<std::string>()};
  }
  void Fault(const nlohmann::json& rule) { Call("POST", "/faults", rule); }
  // API requests logged since the last reset or clear, optionally only those whose path contains
  // `pathPart`.
  nlohmann::json Requests(const std::string& pathPart = "") {
    auto all = Call("GET", "/requests?since=0&kind=api");
    nlohmann::json out = nlohmann::json::array();
    const auto& list = all.is_object() && all.contains("requests") ? all["requests"] : all;
    for (const auto& r : list) {
      if (pathPart.empty() || r["path"].get<std::string>().find(pathPart) != std::string::npos) {
        out.push_back(r);
      }
    }
    return out;
  }

 private:
  const EmulatorInfo& emu_;
  httputils::HTTPClientPtr client_;
  EnvPtr env_;
};

}  // namespace tandrel::testing
