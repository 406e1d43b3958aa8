// Authenticode verdicts for executables the heuristics did not find clean.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/cmd.h"
#include "engine/result.h"

namespace kes {

// What Windows said about a file's signature.
struct SignatureAnswer {
  std::string Status;  // "Valid", "HashMismatch", "NotTrusted", "UnknownError", ...
  std::string Signer;  // signerName of the certificate subject; empty without one
};

// Runs a PowerShell script (kes::ps in the program, a fake in tests).
using PsRunner = std::function<CmdResult(std::chrono::milliseconds, std::string_view)>;

// Asks for the signature verdict of one path; nothing when there is no answer.
using SignatureQuery = std::function<std::optional<SignatureAnswer>(const std::string& path)>;

// Time-out of the signature query.
inline constexpr std::chrono::seconds kSignatureTimeout{20};

// The PowerShell script that asks for the signature of `path`.
std::string authenticodeScript(std::string_view path);

// Status and signer of `path` through Get-AuthenticodeSignature; nothing when
// PowerShell fails, times out or prints something that does not decode.
std::optional<SignatureAnswer> authenticode(const std::string& path, const PsRunner& run);
std::optional<SignatureAnswer> authenticode(const std::string& path);

// The signer's name in a certificate subject: the CN value (quoted or up to
// the next comma) without surrounding quotes, else the whole subject trimmed.
std::string signerName(std::string_view subject);

// Adjusts the findings for a signature status and recomputes the score.
void applySignature(FileResult& result, std::string_view status, std::string_view signer);

// The signature step of a scan: nothing for a missing or clean result;
// otherwise asks `query` and applies its answer, if any.
void verifySignature(FileResult* result, const SignatureQuery& query);

}  // namespace kes
