#pragma once
// Reading and writing table records through their declared columns.
//
// A record declares its table and its columns once:
//
//   struct SchemaLink {
//     Uuid Id; std::string Key; ...
//     static constexpr std::string_view TableName() { return "link"; }
//     static constexpr auto DbColumns() {
//       return std::tuple{Col("id", &SchemaLink::Id, kHasDefault),
//                         Col("key", &SchemaLink::Key), ...};
//     }
//   };
//
// and may declare save hooks as free functions in this namespace, found by
// argument-dependent lookup: `Result<void> BeforeCreate(Handle&, SchemaLink&)`,
// `Result<void> BeforeUpdate(Handle&, SchemaLink&)`. A hook's error refuses the
// write and is the write's error, unchanged.
//
// Insert rule: a field holding its zero value whose column has a default is left
// out of the insert, so the default applies and is read back. Read rule: a null
// column reads as the zero value of a plain field, as absent for an optional one.
// Columns a query does not select keep their zero values.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "pkg/db/column_value.h"
#include "pkg/db/copy_binary.h"
#include "pkg/db/handle.h"
#include "pkg/db/session.h"
#include "pkg/utils/error.h"
#include "pkg/utils/uuid.h"

namespace quelta::db {

// A column's default: none, a value (now(), false, 'task', ...), or SQL null. A
// zero value in a column whose default is null is written as null by updates too,
// so an emptied text reads the same as one never set.
enum ColumnDefault { kNoDefault, kHasDefault, kDefaultNull };

// One declared column: its name, the record member it maps to, its default.
template <class R, class M>
struct DbColumn {
  std::string_view name;
  M R::*member;
  bool has_default;
  bool null_when_zero;
};

template <class R, class M>
constexpr DbColumn<R, M> Col(std::string_view name, M R::*member, ColumnDefault d = kNoDefault) {
  return DbColumn<R, M>{name, member, d != kNoDefault, d == kDefaultNull};
}

template <class R>
concept TableRecord = requires {
  R::TableName();
  R::DbColumns();
};

// Which columns an update writes.
struct UpdateColumns {
  enum Mode { kAll, kNonZero, kListed };
  // kAll writes every column as the record holds it (load the row first);
  // kNonZero skips fields holding their zero value; kListed writes the names.
  Mode mode = kAll;
  // For kListed: the column names; "updated_at" is added when the record has it.
  std::vector<std::string> names;

  static UpdateColumns All() { return {}; }
  // Only the fields that do not hold their zero value.
  static UpdateColumns NonZero() { return {kNonZero, {}}; }
  static UpdateColumns Listed(std::vector<std::string> names) { return {kListed, std::move(names)}; }
};

namespace record_detail {

inline std::string Quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

template <TableRecord R, class F>
void ForEachColumn(F&& f) {
  std::apply([&](const auto&... column) { (f(column), ...); }, R::DbColumns());
}

template <TableRecord R>
bool HasColumn(std::string_view name) {
  bool found = false;
  ForEachColumn<R>([&](const auto& c) { found = found || c.name == name; });
  return found;
}

template <TableRecord R>
std::string SelectList(const std::vector<std::string>& columns) {
  std::string out;
  if (columns.empty()) {
    ForEachColumn<R>([&](const auto& c) {
      if (!out.empty()) out += ", ";
      out += Quoted(c.name);
    });
  } else {
    for (const auto& name : columns) {
      if (!out.empty()) out += ", ";
      out += Quoted(name);
    }
  }
  return out;
}

}  // namespace record_detail

// The quoted, comma-separated column list of R ("\"id\", \"key\", ...").
template <TableRecord R>
std::string ColumnList() {
  return record_detail::SelectList<R>({});
}

// Fills `record` from row `row` of `rows`; columns of R missing from the rows are
// left as they are. Fails when a column text cannot be read as its field type.
template <TableRecord R>
Result<void> ReadRecord(const Rows& rows, std::size_t row, R& record) {
  Result<void> result;
  record_detail::ForEachColumn<R>([&](const auto& c) {
    if (!result) return;
    const int index = rows.Column(c.name);
    if (index < 0) return;
    using M = std::remove_cvref_t<decltype(record.*(c.member))>;
    auto ok = ColumnCodec<M>::Read(rows.values[row][static_cast<std::size_t>(index)], record.*(c.member));
    if (!ok) result = Fail(std::string("column ") + std::string(c.name), ok.error());
  });
  return result;
}

template <TableRecord R>
Result<std::vector<R>> ReadRecords(const Rows& rows) {
  std::vector<R> out(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto ok = ReadRecord(rows, i, out[i]);
    if (!ok) return std::unexpected(ok.error());
  }
  return out;
}

namespace record_detail {

// The insert of Create and CreateIfAbsent; gives whether a row was inserted.
template <TableRecord R>
Result<bool> Insert(Handle& h, R& record, bool skip_conflicts) {
  bool inserted = false;
  auto done = h.Transaction([&](Handle& tx) -> Result<void> {
    if constexpr (requires { BeforeCreate(tx, record); }) {
      auto ok = BeforeCreate(tx, record);
      if (!ok) return ok;
    }
    std::string names, placeholders;
    Params params;
    ForEachColumn<R>([&](const auto& c) {
      using M = std::remove_cvref_t<decltype(record.*(c.member))>;
      const M& value = record.*(c.member);
      if (c.has_default && ColumnCodec<M>::IsZero(value)) return;
      if (!names.empty()) {
        names += ", ";
        placeholders += ", ";
      }
      names += Quoted(c.name);
      params.push_back(ColumnCodec<M>::Write(value));
      placeholders += "$" + std::to_string(params.size());
    });
    std::string sql = "INSERT INTO " + std::string(R::TableName());
    sql += names.empty() ? " DEFAULT VALUES" : " (" + names + ") VALUES (" + placeholders + ")";
    if (skip_conflicts) sql += " ON CONFLICT DO NOTHING";
    sql += " RETURNING " + ColumnList<R>();
    auto rows = tx.Query(sql, params);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) {
      if (skip_conflicts) return {};
      return Fail("insert into " + std::string(R::TableName()) + " returned no row");
    }
    inserted = true;
    return ReadRecord(*rows, 0, record);
  });
  if (!done) return std::unexpected(done.error());
  return inserted;
}

}  // namespace record_detail

// Inserts `record` after its BeforeCreate hook, in one transaction with it, and
// reads the stored row back into `record` (new id, defaults, times). Fails with
// the hook's error or the database's (a duplicate key among them).
template <TableRecord R>
Result<void> Create(Handle& h, R& record) {
  auto inserted = record_detail::Insert(h, record, false);
  if (!inserted) return std::unexpected(inserted.error());
  return {};
}

// Inserts every record of `records` with one statement, which stores all of them
// or none: for each row the Insert rule above applies column by column (a zero
// value whose column has a default writes DEFAULT). Nothing is read back, so the
// records keep their values. For records without a BeforeCreate hook; an empty
// list does nothing.
template <TableRecord R>
  requires(!requires(Handle& h, R& r) { BeforeCreate(h, r); })
Result<void> CreateAll(Handle& h, const std::vector<R>& records) {
  if (records.empty()) return {};
  std::string names, rows;
  Params params;
  record_detail::ForEachColumn<R>([&](const auto& c) {
    if (!names.empty()) names += ", ";
    names += record_detail::Quoted(c.name);
  });
  for (const R& record : records) {
    std::string row;
    record_detail::ForEachColumn<R>([&](const auto& c) {
      using M = std::remove_cvref_t<decltype(record.*(c.member))>;
      const M& value = record.*(c.member);
      if (!row.empty()) row += ", ";
      if (c.has_default && ColumnCodec<M>::IsZero(value)) {
        row += "DEFAULT";
        return;
      }
      params.push_back(ColumnCodec<M>::Write(value));
      row += "$" + std::to_string(params.size());
    });
    rows += (rows.empty() ? "(" : ", (") + row + ")";
  }
  auto done = h.Exec("INSERT INTO " + std::string(R::TableName()) + " (" + names + ") VALUES " + rows, params);
  if (!done) return std::unexpected(done.error());
  return {};
}

// Stores every record of `records` with one COPY in the binary form through
// `session` (all or none), the cheapest way into a table for many rows: the
// database converts no texts. Unlike CreateAll, every column is written as the
// record holds it, defaults never apply: the records carry their ids. For
// records without a BeforeCreate hook whose field types BinaryRows writes; an
// empty list does nothing.
template <TableRecord R>
  requires(!requires(Handle& h, R& r) { BeforeCreate(h, r); })
Result<void> CopyAll(Session& session, const std::vector<R>& records) {
  if (records.empty()) return {};
  std::vector<std::string> names;
  record_detail::ForEachColumn<R>([&](const auto& c) { names.push_back(record_detail::Quoted(c.name)); });
  BinaryRows rows;
  for (const R& record : records) {
    rows.StartRow(static_cast<std::int16_t>(names.size()));
    record_detail::ForEachColumn<R>([&](const auto& c) { rows.Add(record.*(c.member)); });
  }
  return session.CopyBinary(R::TableName(), names, std::move(rows).Finish());
}

// As Create, but a row that conflicts with a unique key is skipped instead of
// refused: gives whether the row was inserted (and read back into `record`).
template <TableRecord R>
Result<bool> CreateIfAbsent(Handle& h, R& record) {
  return record_detail::Insert(h, record, true);
}

// Writes `record` to the row with its `Id` after its BeforeUpdate hook (which
// stamps `UpdatedAt`), in one transaction with it. Gives the number of rows
// changed: 0 when no row has that id (not an error). Fails with the hook's error
// or the database's.
template <TableRecord R>
Result<std::int64_t> Update(Handle& h, R& record, const UpdateColumns& which = UpdateColumns::All()) {
  std::int64_t changed = 0;
  auto done = h.Transaction([&](Handle& tx) -> Result<void> {
    if constexpr (requires { BeforeUpdate(tx, record); }) {
      auto ok = BeforeUpdate(tx, record);
      if (!ok) return ok;
    }
    std::string sets;
    Params params;
    record_detail::ForEachColumn<R>([&](const auto& c) {
      using M = std::remove_cvref_t<decltype(record.*(c.member))>;
      const M& value = record.*(c.member);
      if (c.name == "id") return;
      if (which.mode == UpdateColumns::kNonZero && ColumnCodec<M>::IsZero(value)) return;
      if (which.mode == UpdateColumns::kListed && c.name != "updated_at") {
        bool listed = false;
        for (const auto& n : which.names) listed = listed || n == c.name;
        if (!listed) return;
      }
      if (!sets.empty()) sets += ", ";
      const bool as_null = c.null_when_zero && ColumnCodec<M>::IsZero(value);
      params.push_back(as_null ? Param() : ColumnCodec<M>::Write(value));
      sets += record_detail::Quoted(c.name) + " = $" + std::to_string(params.size());
    });
    if (sets.empty()) return {};
    params.push_back(record.Id.ToString());
    auto n = tx.Exec("UPDATE " + std::string(R::TableName()) + " SET " + sets + " WHERE \"id\" = $" +
                         std::to_string(params.size()),
                     params);
    if (!n) return std::unexpected(n.error());
    changed = *n;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return changed;
}

// Reads the rows of R's table selected by `tail` (the SQL after the table name:
// "WHERE key = $1 ORDER BY ..."; constant text, values go in `params`), with all
// columns or only `columns` (declared columns of R; another name is refused).
template <TableRecord R>
Result<std::vector<R>> Find(Handle& h, std::string_view tail, const Params& params = {},
                            const std::vector<std::string>& columns = {}) {
  for (const auto& name : columns)
    if (!record_detail::HasColumn<R>(name))
      return Fail("table " + std::string(R::TableName()) + " has no column " + name);
  std::string sql = "SELECT " + record_detail::SelectList<R>(columns) + " FROM " + std::string(R::TableName());
  if (!tail.empty()) sql += " " + std::string(tail);
  auto rows = h.Query(sql, params);
  if (!rows) return std::unexpected(rows.error());
  return ReadRecords<R>(*rows);
}

// Reads the first row selected by `tail`; no row fails with "record not found".
template <TableRecord R>
Result<R> First(Handle& h, std::string_view tail, const Params& params = {},
                const std::vector<std::string>& columns = {}) {
  std::string limited(tail);
  limited += " LIMIT 1";
  auto rows = Find<R>(h, limited, params, columns);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return RecordNotFound();
  return std::move(rows->front());
}

// Reads the first row whose uuid column `column` holds `id`. An id that is no
// UUID names no row: it fails as a missing row without asking the database to
// read it (its text would come back as an error); another spelling of a UUID
// names the row of its canonical form.
template <TableRecord R>
Result<R> FirstByUuid(Handle& h, std::string_view column, std::string_view id,
                      const std::vector<std::string>& columns = {}) {
  auto uuid = utils::ParseUuid(id);
  if (!uuid) return RecordNotFound();
  return First<R>(h, "WHERE \"" + std::string(column) + "\" = $1", {*uuid}, columns);
}

// Reads the row whose id is `id` (see FirstByUuid).
template <TableRecord R>
Result<R> FindById(Handle& h, std::string_view id, const std::vector<std::string>& columns = {}) {
  return FirstByUuid<R>(h, "id", id, columns);
}

// Deletes the rows selected by `where` ("WHERE id = $1"); gives how many went.
template <TableRecord R>
Result<std::int64_t> DeleteWhere(Handle& h, std::string_view where, const Params& params) {
  return h.Exec("DELETE FROM " + std::string(R::TableName()) + " " + std::string(where), params);
}

// Runs a query whose first column of the first row is an integer (a count).
inline Result<std::int64_t> QueryInt(Handle& h, std::string_view sql, const Params& params = {}) {
  auto rows = h.Query(sql, params);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty() || rows->columns.empty()) return RecordNotFound();
  std::int64_t n = 0;
  auto ok = ColumnCodec<std::int64_t>::Read(rows->values[0][0], n);
  if (!ok) return std::unexpected(ok.error());
  return n;
}

// Deletes the row whose id is `id`; an id that is no UUID deletes nothing.
template <TableRecord R>
Result<std::int64_t> DeleteById(Handle& h, std::string_view id) {
  auto uuid = utils::ParseUuid(id);
  if (!uuid) return 0;
  return DeleteWhere<R>(h, "WHERE \"id\" = $1", {*uuid});
}

}  // namespace quelta::db
