/*
 * Answers one DNS question per call by driving a private c-ares channel on the calling thread
 * until its callback has run. Lookup picks the path: "A" and "CNAME" go through HostLookup, the
 * other types through a raw query and a parser for that type. Init sets the channel up, Wait pumps
 * its sockets, and OnQuery or OnAddresses fills an Answer on the caller's stack. That Answer must
 * outlive the query, so no path may return between starting a query and the end of Wait. The only
 * state shared between calls is the test server text, under its mutex.
 */
#include "pkg/nodes/x_dns/resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <poll.h>
#include <strings.h>

#include <algorithm>
#include <vector>

#include "pkg/utils/mutex.h"

namespace quelta::nodes::x_dns {
namespace {

utils::Mutex testServersMutex;
std::string testServers GUARDED_BY(testServersMutex);

std::string TestServers() {
  // Returns a copy, so the lock is not held while a channel is set up or a lookup waits.
  utils::MutexLock lock(testServersMutex);
  return testServers;
}

// One c-ares channel, destroyed with the object.
struct Channel {
  ares_channel ch = nullptr;
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() {
    if (ch) ares_destroy(ch);
  }
};

Result<void> Init(Channel& channel) {
  // The status is kept, so if the first initialisation fails, every later lookup reports that same
  // error.
  static const int libraryStatus = ares_library_init(ARES_LIB_INIT_ALL);  // once, thread-safe
  if (libraryStatus != ARES_SUCCESS) return Fail(std::string("resolver: ") + ares_strerror(libraryStatus));
  // Read once, so both tests below see the same value even if another thread changes the servers
  // in between.
  const std::string servers = TestServers();
  ares_options options{};
  int mask = 0;
  // A writable array because the c-ares option field is a non-const char*.
  char lookups[] = "b";  // DNS only
  if (!servers.empty()) {
    options.ndomains = 0;
    options.lookups = lookups;
    mask = ARES_OPT_DOMAINS | ARES_OPT_LOOKUPS;
  }
  if (int st = ares_init_options(&channel.ch, &options, mask); st != ARES_SUCCESS) {
    return Fail(std::string("resolver: ") + ares_strerror(st));
  }
  if (!servers.empty()) {
    // On failure here the channel already exists; the caller's Channel object destroys it.
    if (int st = ares_set_servers_ports_csv(channel.ch, servers.c_str()); st != ARES_SUCCESS) {
      return Fail(std::string("resolver: ") + ares_strerror(st));
    }
  }
  return {};
}

// Drives the channel's sockets until `done`; c-ares's own time-outs and
// attempts end every query, so this ends too.
void Wait(ares_channel ch, const bool& done) {
  // The callback can run inside the call that starts the query, for example for a malformed name.
  // Then `done` is already true and no socket is touched.
  while (!done) {
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    // c-ares may open, close or swap sockets while processing, for example when it falls back from
    // UDP to TCP, so the set is asked for again in each round.
    const int bits = ares_getsock(ch, sockets, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t count = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events) fds[count++] = {sockets[i], events, 0};
    }
    timeval tv{};
    const timeval* next = ares_timeout(ch, nullptr, &tv);
    if (count == 0 && !next) {
      ares_cancel(ch);  // nothing left to wait for: the callbacks run with ARES_ECANCELLED
      return;
    }
    // The wait lasts until c-ares's next deadline: 2 s and 500000 us give 2500 ms. Without a
    // deadline but with open sockets it is 1000 ms, after which the state is looked at again.
    const int ms = next ? static_cast<int>(next->tv_sec * 1000 + next->tv_usec / 1000) : 1000;
    if (poll(fds, count, ms) <= 0) {
      ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs (an interrupted poll too)
      continue;
    }
    for (nfds_t i = 0; i < count; ++i) {
      // Errors and hang-ups count as readable, so c-ares reads the socket, sees the failure and
      // can move on to another attempt instead of polling the same event again.
      const bool readable = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
      const bool writable = fds[i].revents & POLLOUT;
      ares_process_fd(ch, readable ? fds[i].fd : ARES_SOCKET_BAD, writable ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }
}

// `done` is a flag of its own because `status` already reads as success before any answer has
// arrived.
struct Answer {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<unsigned char> message;  // a query's answer
  ares_addrinfo* addresses = nullptr;  // a host lookup's answer
  ~Answer() {
    if (addresses) ares_freeaddrinfo(addresses);
  }
};

void OnQuery(void* arg, int status, int, unsigned char* message, int length) {
  auto* answer = static_cast<Answer*>(arg);
  answer->done = true;
  answer->status = status;
  // The buffer belongs to c-ares and is valid only during the callback, so the bytes are copied.
  if (message && length > 0) answer->message.assign(message, message + length);
}

void OnAddresses(void* arg, int status, int, ares_addrinfo* result) {
  auto* answer = static_cast<Answer*>(arg);
  answer->done = true;
  answer->status = status;
  // The result passes to the receiver of the callback; Answer frees it in its destructor.
  answer->addresses = result;
}

std::unexpected<Error> LookupError(const std::string& target, int status) {
  return Fail("lookup " + target + ": " + ares_strerror(status));
}

std::string FullyQualified(std::string name) {
  if (name.empty() || name.back() != '.') name += '.';
  return name;
}

// The host's addresses, and with `canonical` the name its CNAME chain ends in.
Result<Json> HostLookup(ares_channel ch, const std::string& target, bool canonical) {
  Answer answer;
  ares_addrinfo_hints hints{};
  // Asks for IPv4 and IPv6 in one lookup, which is why an "A" record can give both kinds of
  // address.
  hints.ai_family = AF_UNSPEC;
  if (canonical) hints.ai_flags = ARES_AI_CANONNAME;
  ares_getaddrinfo(ch, target.c_str(), nullptr, &hints, OnAddresses, &answer);
  Wait(ch, answer.done);
  if (answer.status != ARES_SUCCESS || !answer.addresses) return LookupError(target, answer.status);
  if (canonical) {
    // Follow the aliases from the name asked; a chain that loops stops after
    // as many steps as there are aliases.
    std::string name = target;
    // For alias.quelta.test with one alias to web.quelta.test, one step gives "web.quelta.test.".
    // With no aliases there are no steps and the target itself is the answer. Each step searches
    // from the head of the list, so the order of the aliases does not matter, and names are
    // compared without regard to case, as DNS does.
    size_t steps = 0;
    for (auto* c = answer.addresses->cnames; c; c = c->next) ++steps;
    for (; steps > 0; --steps) {
      auto* c = answer.addresses->cnames;
      while (c && strcasecmp(c->alias, name.c_str()) != 0) c = c->next;
      if (!c) break;
      name = c->name;
    }
    return Json(FullyQualified(name));
  }
  Json list = Json::array();
  for (auto* node = answer.addresses->nodes; node; node = node->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    // The address bytes sit at different offsets in the two socket address types, so the family
    // decides which one to read.
    const void* addr = node->ai_family == AF_INET6
                           ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(node->ai_addr)->sin6_addr)
                           : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(node->ai_addr)->sin_addr);
    if (!inet_ntop(node->ai_family, addr, text, sizeof text)) continue;
    // The same address can appear in more than one node. Searching the list keeps the first
    // occurrence and the resolver's order.
    if (std::find(list.begin(), list.end(), Json(text)) == list.end()) list.push_back(text);
  }
  return list;
}

Result<Json> ParseTxt(const Answer& a, const std::string& target) {
  ares_txt_ext* reply = nullptr;
  if (int st = ares_parse_txt_reply_ext(a.message.data(), static_cast<int>(a.message.size()), &reply); st) {
    return LookupError(target, st);
  }
  Json list = Json::array();
  for (auto* r = reply; r; r = r->next) {
    std::string chunk(reinterpret_cast<const char*>(r->txt), r->length);
    // c-ares gives one entry per character string and sets record_start on the first of each
    // record. The strings "part one" and "part two" of one record become "part onepart two", with
    // nothing between them. The empty test ensures that back() has an element to extend.
    if (r->record_start || list.empty()) {
      list.push_back(chunk);
    } else {
      list.back().get_ref<std::string&>() += chunk;
    }
  }
  ares_free_data(reply);
  return list;
}

Result<Json> ParseNs(const Answer& a, const std::string& target) {
  hostent* host = nullptr;
  const int st = ares_parse_ns_reply(a.message.data(), static_cast<int>(a.message.size()), &host);
  // An answer can hold records, such as a CNAME, and still none of this type. The parser then
  // reports no data, which means an empty list here.
  if (st == ARES_ENODATA) return Json::array();
  if (st != ARES_SUCCESS) return LookupError(target, st);
  Json list = Json::array();
  // c-ares returns the name servers in h_aliases, a null-terminated array.
  for (char** alias = host->h_aliases; alias && *alias; ++alias) list.push_back(FullyQualified(*alias));
  ares_free_hostent(host);
  return list;
}

Result<Json> ParseMx(const Answer& a, const std::string& target) {
  ares_mx_reply* reply = nullptr;
  const int st = ares_parse_mx_reply(a.message.data(), static_cast<int>(a.message.size()), &reply);
  if (st == ARES_ENODATA) return Json::array();
  if (st != ARES_SUCCESS) return LookupError(target, st);
  std::vector<std::pair<int, std::string>> hosts;
  for (auto* r = reply; r; r = r->next) hosts.emplace_back(r->priority, FullyQualified(r->host));
  ares_free_data(reply);
  // Preferences 20, 10, 30 come out as 10, 20, 30; hosts with equal preference keep the order of
  // the answer. The texts were copied before the reply was freed.
  std::stable_sort(hosts.begin(), hosts.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  Json list = Json::array();
  for (const auto& [pref, host] : hosts) list.push_back(Json{{"host", host}, {"pref", pref}});
  return list;
}

}  // namespace

Result<Json> Lookup(std::string_view record, const std::string& target) {
  // 0 stands for "A" and "CNAME", which need no query type because HostLookup handles them. An
  // unknown record text is refused before a channel is created.
  int type = 0;
  if (record == "TXT")
    type = ns_t_txt;
  else if (record == "NS")
    type = ns_t_ns;
  else if (record == "MX")
    type = ns_t_mx;
  else if (record != "A" && record != "CNAME")
    return Fail("invalid record type");

  Channel channel;
  if (auto ok = Init(channel); !ok) return std::unexpected(ok.error());
  if (type == 0) return HostLookup(channel.ch, target, record == "CNAME");

  Answer answer;
  ares_query(channel.ch, target.c_str(), ns_c_in, type, OnQuery, &answer);
  Wait(channel.ch, answer.done);
  // A name without records of the type: no name servers or mail exchangers.
  if (answer.status == ARES_ENODATA && type != ns_t_txt) return Json::array();
  if (answer.status != ARES_SUCCESS) return LookupError(target, answer.status);
  if (type == ns_t_txt) return ParseTxt(answer, target);
  return type == ns_t_ns ? ParseNs(answer, target) : ParseMx(answer, target);
}

void UseServersForTesting(std::string servers) {
  utils::MutexLock lock(testServersMutex);
  testServers = std::move(servers);
}

}  // namespace quelta::nodes::x_dns
