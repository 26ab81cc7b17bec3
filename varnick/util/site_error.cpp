/*
 * Turns the error text of a site tool into one short sentence by looking for known fragments,
 * group by group. The first group that matches decides, so the order of the tests is part of the
 * result; text that matches none passes through unchanged.
 */
#include "varnick/util/site_error.hpp"


namespace varnick {

namespace {

bool has_any(std::string_view text, std::initializer_list<std::string_view> parts) {
    for (std::string_view p : parts)
        if (text.find(p) != std::string_view::npos) return true;
    return false;
}

}  // namespace

std::string site_error_text(std::string_view t) {
    // A time-out is often reported inside a failed connection, so it comes first.
    if (has_any(t, {"timed out", "ReadTimeout", "ConnectTimeout", "TimeoutError"}))
        return "The site did not answer in time";
    // Tested before the connection group, since a certificate failure can also carry "Max retries
    // exceeded".
    if (has_any(t, {"CERTIFICATE_VERIFY_FAILED", "SSLError", "SSLCertVerificationError"}))
        return "The site's secure connection could not be verified";
    if (has_any(t, {"NewConnectionError", "Failed to establish a new connection", "Name or service not known",
                    "Temporary failure in name resolution", "Connection refused", "Network is unreachable",
                    "No route to host", "getaddrinfo failed", "Max retries exceeded", "ConnectionError",
                    "RemoteDisconnected", "Connection reset by peer", "<urlopen error"}))
        return "The site could not be reached";
    return std::string(t);
}

}  // namespace varnick
