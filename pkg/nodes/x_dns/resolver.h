#pragma once
// DNS lookups through c-ares with the system resolver configuration
// (/etc/resolv.conf, the hosts file for addresses): the calling thread waits
// for the answer, bounded by the resolver's own time-outs and attempts.

#include <string>
#include <string_view>

#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

namespace quelta::nodes::x_dns {

// Looks `target` up by `record` and gives the answer's JSON form:
// "A": the addresses, IPv4 and IPv6 texts, in the resolver's order; "TXT": one
// text per record, its character strings joined; "CNAME": the canonical name,
// fully qualified (with its final "."); "NS": the name servers; "MX": objects
// {"host", "pref"} in ascending preference. NS and MX give an empty list for a
// name without such records. Fails with "lookup <target>: <resolver's text>"
// (for example "Domain name not found"), or "invalid record type" for any
// other record text. Safe to call from any thread: each call has its own
// resolver channel.
Result<Json> Lookup(std::string_view record, const std::string& target);

// Test seam: every later lookup asks only `servers` (c-ares form,
// "127.0.0.1:5353"), with no search domains and no hosts file; the empty text
// restores the system configuration. Only tests call it; it is not a setting.
void UseServersForTesting(std::string servers);

}  // namespace quelta::nodes::x_dns
