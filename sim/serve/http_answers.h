// What bmsim serve's HTTP server answers with, and what it reads of a request: replies in text,
// JSON or a refusal with why; the page's own files; and whether a request is the page's at all.
#pragma once

#include <nlohmann/json.hpp>

#include <microhttpd.h>

#include <cstdarg>
#include <optional>
#include <string>

namespace bm::sim {

// A request header's value, empty when there is none; whether there is one.
std::string header(MHD_Connection *connection, const char *name);
bool hasHeader(MHD_Connection *connection, const char *name);

// Queues the response (made by libmicrohttpd, null when it could not be) and lets go of it.
MHD_Result queue(MHD_Connection *connection, unsigned status, MHD_Response *response,
                 const char *contentType);
MHD_Result queueText(MHD_Connection *connection, unsigned status, const std::string &text,
                     const char *contentType);
MHD_Result queueJson(MHD_Connection *connection, unsigned status, const nlohmann::json &body);
// {"error": why}.
MHD_Result refuse(MHD_Connection *connection, unsigned status, const std::string &why);

// GET of the page's files: "/" its index, "/NAME" a file of its folder, "/shared/NAME" what it
// shares with the report pages; anything else is a 404.
MHD_Result answerFile(MHD_Connection *connection, const std::string &url);

// libmicrohttpd's errors, said on the terminal; but not that a page was closed while its answer
// was on its way: nothing is wrong then.
void logServerError(void *, const char *format, va_list arguments);

// Why a request is not the page's own (its Host, or its Origin when it sends one, not this
// server on 127.0.0.1 or localhost at port), if it is not.
std::optional<std::string> foreignRequest(MHD_Connection *connection, int port);

} // namespace bm::sim
