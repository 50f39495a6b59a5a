// Calls of the emulator's control interface (/_control/, tools/emulator/README.md) from C++ tests,
// over the project's own HTTP client. Failures are test failures; the result is the answer's JSON
// (null when the call failed).
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "engine/api/credentials.h"
#include "engine/config/config.h"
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

  // Points the service environment (API URL, client ID) at the emulator, for the whole binary.
  void UseForApi(const std::string& clientID = "transfer/1.2.3") {
    ::setenv(config::kApiUrlVariable, emu_.base.c_str(), 1);
    config::SetEnvironment("");
    config::TandrelClientID = clientID;
  }

  void Reset() { Call("POST", "/reset"); }

  // Forgets the emulator's state and stores a fresh token pair in the credential store; returns
  // (authorization header value, refresh token).
  std::pair<std::string, std::string> ResetWithCredentials() {
    Reset();
    auto tokens = Tokens();
    api::Creds().SetCredentials(tokens.first, tokens.second);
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
};

}  // namespace tandrel::testing
