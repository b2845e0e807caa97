#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "osal/osal.h"
#include "osal/thread_annotations.h"

// Fetches the temporary upload credentials from the token service. The secret and the
// token are never printed.
class ZanClient {
public:
    struct ZanInfo {
        std::string accessKeyId;
        std::string accessKeySecret;
        std::string securityToken;
        std::string expiration;
        int64_t expirationTime = 0;
        std::string endpoint;    // storage role only
        std::string bucketName;  // storage role only
    };

    ZanClient() = default;
    ZanClient(const ZanClient&) = delete;
    ZanClient& operator=(const ZanClient&) = delete;

    // The token-service URL (scheme and host, no path) and the AuthInfo constant it expects.
    // Without a URL nothing is requested.
    void SetService(const std::string& url, const std::string& auth_constant) VEX_EXCLUDES(mLock);
    // 1 new credentials stored, 0 the service returned those already held, -1 failure. The
    // time-out is not applied; the HTTP functions keep their own.
    int RenewZan(bool kiv_role, int timeout_ms) VEX_EXCLUDES(mLock);
    void GetCurrentZan(ZanInfo* out) VEX_EXCLUDES(mLock);

private:
    bool renewZan(bool kiv_role, ZanInfo* info, int timeout_ms) VEX_EXCLUDES(mLock);

    osal::mutex mLock;
    ZanInfo mCurrent VEX_GUARDED_BY(mLock);
    std::string mUrl VEX_GUARDED_BY(mLock);
    std::string mAuthConstant VEX_GUARDED_BY(mLock);
};

// Base URL, "/?" and the sorted, encoded query; signed with the secret when it is not empty.
std::string GetSignedRequestUrl(const std::string& base_url,
                                const std::map<std::string, std::string>& params,
                                const std::string& secret);
// Lower-case hexadecimal MD5 of "client|constant|timestamp"; the caller frees the text.
char* gen_auth_info(const char* client_id, const char* timestamp, const char* auth_constant);
// Checks and reads one token-service reply; prints why it fails, never what it holds.
bool ParseZanReply(bool kiv_role, int status, const char* reply, size_t reply_len,
                   ZanClient::ZanInfo* info);

int64_t KivGetUTCTimeInMilliseconds();
// Now plus the offset as "2017-03-14T08:05:09Z".
std::string KivGetUTCTime(int offset_sec);
std::string KivGenerateRandomString(int length);
// 0 for texts shorter than 19 characters.
int64_t KivConvertUTCTimeStringToTime(const std::string& text);
