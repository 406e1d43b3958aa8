/*
 * Asks PowerShell's Get-AuthenticodeSignature for a file's signature status and signer, decodes
 * its compressed JSON reply, and folds the answer into a scan result. verifySignature is the entry
 * point: it skips missing or clean results, calls the query (authenticode over PowerShell by
 * default), and hands any answer to applySignature. applySignature may lower some heuristic
 * findings, adds at most one signature finding and then finishes the result.
 */
#include "engine/sigcheck.h"

#include <algorithm>
#include <array>

#include <re2/re2.h>

#include "core/json.h"
#include "core/text.h"

namespace kes {

namespace {

// Finding codes that a valid signature lowers to "info", since signed programs can show these
// capabilities too; codes not listed keep their severity.
constexpr std::array<std::string_view, 8> kExcusable = {
    "injection", "keylog", "high_entropy", "packer", "wx_section", "downloader", "mismatch",
    "pe_broken"};

}  // namespace

std::string authenticodeScript(std::string_view path) {
  // The path goes through psQuote so that it reaches the cmdlet as one literal argument; Status is
  // cast to a string so the JSON carries the status name rather than a number.
  return "Get-AuthenticodeSignature -LiteralPath " + psQuote(path) +
         " | Select-Object @{n='Status';e={[string]$_.Status}},"
         "@{n='Subject';e={$_.SignerCertificate.Subject}} | ConvertTo-Json -Compress";
}

std::optional<SignatureAnswer> authenticode(const std::string& path, const PsRunner& run) {
  CmdResult r = run(kSignatureTimeout, authenticodeScript(path));
  if (!r.ok()) return std::nullopt;
  auto doc = parseJson(trimSpace(r.out));
  if (!doc || !doc->is_object()) return std::nullopt;
  // An absent or null Status or Subject leaves that field empty; only a present value of another
  // type rejects the whole answer.
  SignatureAnswer answer;
  // A member of the wrong type means the output is not what was asked for.
  if (const Json* status = findKey(*doc, "Status"); status != nullptr && !status->is_null()) {
    if (!status->is_string()) return std::nullopt;
    answer.Status = status->get<std::string>();
  }
  if (const Json* subject = findKey(*doc, "Subject"); subject != nullptr && !subject->is_null()) {
    if (!subject->is_string()) return std::nullopt;
    answer.Signer = signerName(subject->get<std::string>());
  }
  return answer;
}

std::optional<SignatureAnswer> authenticode(const std::string& path) {
  return authenticode(path, [](std::chrono::milliseconds timeout, std::string_view script) {
    return ps(timeout, script);
  });
}

std::string signerName(std::string_view subject) {
  static const RE2 pattern(R"re(CN=("[^"]+"|[^,]+))re");
  re2::StringPiece piece;
  // Example: the subject CN="Example, Ltd.", O=Example matches the quoted form, so the inner comma
  // is kept, and trimming and stripping the quotes gives Example, Ltd. A subject with no CN gives
  // the whole subject trimmed.
  if (!RE2::PartialMatch(subject, pattern, &piece)) return std::string(trimSpace(subject));
  std::string_view group = trimSpace(std::string_view(piece.data(), piece.size()));
  while (!group.empty() && group.front() == '"') group.remove_prefix(1);
  while (!group.empty() && group.back() == '"') group.remove_suffix(1);
  return std::string(group);
}

void applySignature(FileResult& result, std::string_view status, std::string_view signer) {
  const std::string name(signer);
  if (status == "Valid") {
    for (auto& f : result.Findings) {
      if (std::ranges::find(kExcusable, f.Code) != kExcusable.end()) f.Sev = "info";
    }
    result.add({"info", "signed",
                "חתום דיגיטלית בתוקף ע\"י " + name +
                    " — היכולות שזוהו כנראה לגיטימיות לתוכנה הזו",
                "Validly signed by " + name +
                    " — the capabilities found are likely legitimate for this program"});
  } else if (status == "HashMismatch") {
    result.add({"high", "sig_bad",
                "החתימה הדיגיטלית לא תואמת לתוכן — הקובץ שונה אחרי שנחתם (סימן לזיוף)",
                "The digital signature doesn't match the content — the file was modified after "
                "signing (a sign of tampering)"});
  } else if ((status == "NotTrusted" || status == "UnknownError") && !name.empty()) {
    result.add({"med", "sig_untrusted",
                "חתום ע\"י " + name + " אבל החתימה לא מהימנה (תעודה שבוטלה, פגה או לא מוכרת)",
                "Signed by " + name +
                    " but the signature isn't trusted (revoked, expired or unknown certificate)"});
  }
  result.finish();
}

void verifySignature(FileResult* result, const SignatureQuery& query) {
  if (result == nullptr || result->Verdict == "clean" || !query) return;
  if (auto answer = query(result->Path)) applySignature(*result, answer->Status, answer->Signer);
}

}  // namespace kes
