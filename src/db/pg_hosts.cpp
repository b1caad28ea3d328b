/*
 * Reads the host, hostaddr and port lists of a connection string through libpq's own parser, then
 * either rotates them so that a connect begins at a chosen server or matches a reached host and
 * port back to its position. of() fills the lists and the count, which starting_at() and
 * index_of() only read.
 */
#include "db/pg_hosts.hpp"

#include <algorithm>
#include <memory>

#include <libpq-fe.h>

namespace quorix::db {

namespace {

// A comma-separated list as libpq splits it; empty for an empty text.
std::vector<std::string> split(const char* text) {
    std::vector<std::string> out;
    if (text == nullptr || *text == '\0') {
        return out;
    }
    std::string_view rest(text);
    for (;;) {
        const auto comma = rest.find(',');
        // A missing comma makes substr take the rest, so "a,,b" gives an empty middle entry and
        // "a," an empty last one.
        out.emplace_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) {
            return out;
        }
        rest.remove_prefix(comma + 1);
    }
}

std::string joined(const std::vector<std::string>& list, std::size_t first) {
    std::string out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Rotates the list: {a,b,c} with first 1 gives "b,c,a".
        out += (i == 0 ? "" : ",") + list[(first + i) % list.size()];
    }
    return out;
}

// The entry of `list` for server `i`: its own, the one shared by all, or none.
std::string_view entry(const std::vector<std::string>& list, std::size_t i) {
    if (list.size() == 1) {
        return list.front();
    }
    // A server past a list with several entries gets an empty view, read as "none" by index_of().
    return i < list.size() ? std::string_view(list[i]) : std::string_view();
}

struct OptionsFree {
    void operator()(PQconninfoOption* options) const noexcept { PQconninfoFree(options); }
};

} // namespace

PgHosts PgHosts::of(const std::string& conninfo) {
    PgHosts hosts;
    char* error = nullptr;
    const std::unique_ptr<PQconninfoOption, OptionsFree> options(PQconninfoParse(conninfo.c_str(), &error));
    // The parser's error text is dropped: a bad string leaves one server and the connect itself
    // reports it.
    PQfreemem(error);
    if (options == nullptr) {
        return hosts; // libpq reports what is wrong when it connects
    }
    for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
        const std::string_view keyword = option->keyword;
        if (keyword == "host") {
            hosts.host_ = split(option->val);
        } else if (keyword == "hostaddr") {
            hosts.hostaddr_ = split(option->val);
        } else if (keyword == "port") {
            hosts.port_ = split(option->val);
        }
    }
    // The count comes from host and hostaddr only, at least 1; ports never add servers.
    hosts.count_ = std::max({hosts.host_.size(), hosts.hostaddr_.size(), std::size_t{1}});
    return hosts;
}

std::vector<std::pair<const char*, std::string>> PgHosts::starting_at(std::size_t first) const {
    std::vector<std::pair<const char*, std::string>> out;
    first %= count_;
    if (first == 0) {
        return out;
    }
    for (const auto& [keyword, list] :
         {std::pair<const char*, const std::vector<std::string>*>{"host", &host_},
          {"hostaddr", &hostaddr_},
          {"port", &port_}}) {
        // Only lists with one entry per server are rotated; a shared single entry or an empty list
        // already suits every server.
        if (list->size() == count_) {
            out.emplace_back(keyword, joined(*list, first));
        }
    }
    return out;
}

std::size_t PgHosts::index_of(std::string_view host, std::string_view port) const {
    for (std::size_t i = 0; i < count_; ++i) {
        // A server's host name wins; its hostaddr is used only when that entry is empty.
        const std::string_view name = entry(host_, i).empty() ? entry(hostaddr_, i) : entry(host_, i);
        const std::string_view its_port = entry(port_, i);
        if (name == host && (its_port.empty() || its_port == port)) {
            return i;
        }
    }
    return 0;
}

} // namespace quorix::db
