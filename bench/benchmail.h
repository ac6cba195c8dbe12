// MIME texts that more than one benchmark reads.
#pragma once

#include <string>

namespace benchmail {

// A multipart/mixed mail of the given number of short text parts.
inline std::string manyPartsMail(int parts) {
    std::string s = "From: a@example.com\r\nSubject: many\r\nMIME-Version: 1.0\r\n"
                    "Content-Type: multipart/mixed; boundary=\"MANY\"\r\n\r\n";
    for (int i = 0; i < parts; ++i)
        s += "--MANY\r\nContent-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: 7bit\r\n\r\n"
             "Part " +
             std::to_string(i) + " of the many-part message, one short line of text.\r\n";
    return s + "--MANY--\r\n";
}

} // namespace benchmail
