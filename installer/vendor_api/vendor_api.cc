#include "vendor_api/vendor_api.h"

#include <utility>
#include <vector>

#include "console/console.h"
#include "console/run_log.h"
#include "https/https_client.h"
#include "settings.h"
#include "vendor_api/records.h"

namespace vendor {

namespace {

// Sent on all three requests, although the version request has no body.
const std::vector<std::string> kHeaders = {"Content-Type: application/x-www-form-urlencoded",
                                           "Accept: application/json"};

// "стистемы" is the installer's own spelling in this message, kept byte for byte.
std::string versionFailureMessage() {
  return std::string(
             "Что-то пошло не так.\nНе удалось получить версию стистемы статистики по вашему "
             "ZorvakID\nПришлите выхлоп установщика на ") +
         settings::supportAddress + "\n";
}

}  // namespace

// The reply's status is not examined, and a break while reading its body leaves
// the bytes read so far.
Result<std::string> getStatVersion(std::string_view fid) {
  https::Request request;
  request.url =
      std::string(settings::versionApiUrl) + "?action=get_stat_version&fid=" + https::escape(fid);
  request.headers = kHeaders;
  Result<https::Reply> reply = https::fetch(https::Configuration::vendorRequests, request);
  if (!reply) return stepFailed(reply.error(), versionFailureMessage(), std::string(console::kRed));
  Result<Stat_version> version = decodeStatVersion(reply->body);
  if (!version) return stepFailed(version.error(), versionFailureMessage(), std::string(console::kRed));
  // The version names the archive's file in the working directory and the
  // image: a "/" would name a file elsewhere, a NUL cut the name short.
  if (version->Version.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    std::string shown = version->Version;
    for (char& c : shown) {
      if (static_cast<unsigned char>(c) < 0x20) c = '?';
    }
    return stepFailed(Error{"the version service named a version that is no file name: \"" +
                            shown + "\""},
                      versionFailureMessage(), std::string(console::kRed));
  }
  return version->Version;
}

namespace {

// "auth=<token>&action=<action>&fid=<identifier>", every value form-encoded.
// The body carries the token and is never logged: its action and identifier are.
std::string formBody(std::string_view auth, std::string_view action, std::string_view fid) {
  console::run_log::write("vendor",
                          std::string(action) + " for ZorvakID \"" + std::string(fid) + "\"");
  return "auth=" + https::escape(auth) + "&action=" + https::escape(action) +
         "&fid=" + https::escape(fid);
}

// The reply body of a record request, or why it could not be made or sent. Its
// status is not examined and a break in its body is ignored.
Result<std::string> postRecordRequest(std::string body) {
  https::Request request;
  request.method = "POST";
  request.url = settings::companyApiUrl;
  request.headers = kHeaders;
  request.body = std::move(body);
  Result<https::Reply> reply = https::fetch(https::Configuration::vendorRequests, request);
  if (!reply) return reply.error();
  return std::move(reply->body);
}

}  // namespace

Result<InfoFromAPI> getInfoFromAPI(std::string_view fid) {
  Result<std::string> companyReply = postRecordRequest(
      formBody(settings::companyFieldsAuth, "get_company_fields_for_installer", fid));
  if (!companyReply) return stepFailed(companyReply.error());
  A_company company = decodeCompany(*companyReply);
  if (company.Data.ID.empty()) return InfoFromAPI{NoCompanyRecord{}};

  Result<std::string> userReply =
      postRecordRequest(formBody(settings::userFieldsAuth, "get_user_fields_for_installer", fid));
  if (!userReply) return stepFailed(userReply.error());
  A_user user = decodeUser(*userReply);
  if (user.Data.ID.empty()) return InfoFromAPI{NoAdministratorRecord{}};

  return InfoFromAPI{CustomerRecords{std::move(company), std::move(user)}};
}

}  // namespace vendor
