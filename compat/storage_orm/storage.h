// The storage: a declared set of mapped tables over one SQLite file, with
// the whole-row and query operations the program uses. Callers serialise use.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <typeindex>
#include <utility>
#include <vector>

#include "clauses.h"
#include "connection.h"
#include "error.h"
#include "schema_sync.h"
#include "sql_writer.h"
#include "table.h"

namespace tw::orm {

// A declared set of tables over one SQLite database file.
//
// Declaring a storage neither opens nor creates the file. The connection is
// opened by open_forever() or by the first operation and then held until the
// storage is destroyed. Operations are not thread-safe; callers serialise
// them. Failures surface as std::system_error carrying SQLite's message; a
// get() without a row throws std::system_error "Not found".
class Storage final : public ColumnResolver {
  public:
    Storage(std::string filename, std::vector<std::unique_ptr<TableBase>> tables);
    Storage(Storage&&) noexcept;
    Storage& operator=(Storage&&) noexcept;
    ~Storage();

    void open_forever();
    // The database file's path as given.
    const std::string& filename() const { return filename_; }
    void busy_timeout(int milliseconds);
    // The most memory the connection's page cache may use. A setting of the
    // connection only; the file is not changed.
    void page_cache_kib(int kib);

    // Schema --------------------------------------------------------------
    bool table_exists(const std::string& table);
    std::vector<TableColumnInfo> table_info(const std::string& table);
    // Visits the declared tables in declaration order (see sync_table), all
    // in one savepoint: when one table fails, every table is left as it was
    // and the error is thrown. Tables the declaration does not name are never
    // touched.
    // A failure names the table it met.
    std::map<std::string, SyncResult> sync_schema();
    // sync_schema inside a transaction that is then rolled back: gives what
    // it would give and throws what it would throw, and the file is left as
    // it was either way. Lets a caller refuse a file whose tables cannot be
    // brought to the declaration before it writes anything of its own.
    std::map<std::string, SyncResult> sync_schema_trial();
    // Runs fixed SQL text; values never go here, they are bound elsewhere.
    void execute(const std::string& sql);

    // Whole rows -----------------------------------------------------------
    // Inserts every column but the key and returns the new row id.
    template <class T>
    int insert(const T& row);
    // Inserts only the columns of the given members; returns the new row id.
    template <class T, class... P>
    int insert(const T& row, const ColumnList<P...>& only);
    // INSERT OR IGNORE of the given members' columns; true when a row was added.
    template <class T, class... P>
    bool insert_or_ignore(const T& row, const ColumnList<P...>& only);
    // REPLACE with every column, the key included.
    template <class T>
    void replace(const T& row);
    // Writes every column but the key to the row with the record's key; an
    // unmatched key changes nothing.
    template <class T>
    void update(const T& row);
    template <class T, class K>
    void remove(const K& key);

    template <class T, class K>
    T get(const K& key);
    template <class T, class K>
    std::optional<T> get_optional(const K& key);
    // SELECT every column FROM T [clauses]: where, order_by, limit.
    template <class T, class... C>
    std::vector<T> get_all(const C&... clauses);
    // get_all without reading the columns of the given members, which read
    // as NULL does (0, empty): for rows whose large values the caller does
    // not need, which then stay in the file.
    template <class T, class... P, class... C>
    std::vector<T> get_all_without(const ColumnList<P...>& skipped, const C&... clauses);

    // Partial rows ---------------------------------------------------------
    template <class... C>
    void update_all(const SetClause& set, const C&... clauses);
    template <class T, class... C>
    void remove_all(const C&... clauses);
    // COUNT(*) of T's rows.
    template <class T, class... C>
    int count(const C&... clauses);
    // SELECT one expression, or a list of columns read as tuples. The FROM
    // list is made of the tables whose columns the query names.
    template <class V, class... C>
    std::vector<V> select(const Expr<V>& expression, const C&... clauses);
    template <class... V, class... C>
    std::vector<std::tuple<V...>> select(const ColumnList<V...>& list, const C&... clauses);
    // Like select, but hands each row's values to fn(V...) as it is read,
    // without collecting the rows.
    template <class... V, class F, class... C>
    void for_each(const ColumnList<V...>& list, F&& fn, const C&... clauses);

    // Transactions ---------------------------------------------------------
    // BEGIN; commits when fn returns true, rolls back and returns false when
    // it returns false, rolls back and rethrows when it throws.
    bool transaction(const std::function<bool()>& fn);
    void begin_transaction();
    void commit();
    void rollback();
    bool in_transaction();

    int changes();

    ColumnLocation locate(const MemberKey& key) const override;

  private:
    Connection& connection();
    const TableBase& table_of(std::type_index row_type) const;
    template <class T>
    const Table<T>& table() const {
        return static_cast<const Table<T>&>(table_of(typeid(T)));
    }
    template <class T>
    const Table<T>& table_with_key() const;
    template <class T, class... P>
    std::vector<int> column_indices(const ColumnList<P...>& only) const;
    // Runs a statement and calls on_row for every result row.
    void query(const std::string& sql, const std::vector<Value>& parameters,
               const std::function<void(const Statement&)>& on_row);
    void run(const std::string& sql, const std::vector<Value>& parameters);

    std::string filename_;
    std::vector<std::unique_ptr<TableBase>> tables_;
    std::unique_ptr<Connection> connection_;
    std::optional<int> busy_timeout_ms_;
    std::optional<int> page_cache_kib_;
};

template <class... T>
Storage make_storage(std::string filename, Table<T>... tables) {
    std::vector<std::unique_ptr<TableBase>> list;
    (list.push_back(std::make_unique<Table<T>>(std::move(tables))), ...);
    return Storage(std::move(filename), std::move(list));
}

// ---------------------------------------------------------------------------

namespace detail {

template <class Tuple, std::size_t... I>
Tuple read_tuple(const Statement& statement, std::index_sequence<I...>) {
    return Tuple{
        FieldTraits<std::tuple_element_t<I, Tuple>>::read(statement, static_cast<int>(I))...};
}

}  // namespace detail

template <class T>
const Table<T>& Storage::table_with_key() const {
    const Table<T>& t = table<T>();
    if (t.primary_key_index() < 0)
        throw std::logic_error("table " + t.name() + " has no primary key");
    return t;
}

template <class T, class... P>
std::vector<int> Storage::column_indices(const ColumnList<P...>& only) const {
    const Table<T>& t = table<T>();
    std::vector<int> indices;
    for (const NodePtr& node : only.nodes) {
        int index = node->kind == SqlNode::Kind::Column ? t.find_column(node->column) : -1;
        if (index < 0)
            throw std::logic_error("a column list of " + t.name() +
                                   " names a column it does not map");
        indices.push_back(index);
    }
    return indices;
}

template <class T>
int Storage::insert(const T& row) {
    const Table<T>& t = table<T>();
    StatementLease statement = connection().lease(t.insert_sql());
    t.bind_all_but_key(statement, row);
    statement.run();
    return static_cast<int>(connection().last_insert_rowid());
}

template <class T, class... P>
int Storage::insert(const T& row, const ColumnList<P...>& only) {
    const Table<T>& t = table<T>();
    const std::vector<int> indices = column_indices<T>(only);
    StatementLease statement = connection().lease(t.insert_sql(indices, ""));
    t.bind_columns(statement, row, indices);
    statement.run();
    return static_cast<int>(connection().last_insert_rowid());
}

template <class T, class... P>
bool Storage::insert_or_ignore(const T& row, const ColumnList<P...>& only) {
    const Table<T>& t = table<T>();
    const std::vector<int> indices = column_indices<T>(only);
    StatementLease statement = connection().lease(t.insert_sql(indices, "OR IGNORE"));
    t.bind_columns(statement, row, indices);
    statement.run();
    return connection().changes() > 0;
}

template <class T>
void Storage::replace(const T& row) {
    const Table<T>& t = table<T>();
    StatementLease statement = connection().lease(t.replace_sql());
    t.bind_every_column(statement, row);
    statement.run();
}

template <class T>
void Storage::update(const T& row) {
    const Table<T>& t = table_with_key<T>();
    if (t.update_sql().empty()) return;  // nothing but the key to write
    StatementLease statement = connection().lease(t.update_sql());
    int next = t.bind_all_but_key(statement, row);
    t.typed_column(t.primary_key_index()).bind(statement, next, row);
    statement.run();
}

template <class T, class K>
void Storage::remove(const K& key) {
    const Table<T>& t = table_with_key<T>();
    StatementLease statement =
        connection().lease("DELETE FROM " + quote_identifier(t.name()) + t.where_key_sql());
    statement.bind(1, bound_value(key));
    statement.run();
}

template <class T, class K>
std::optional<T> Storage::get_optional(const K& key) {
    const Table<T>& t = table_with_key<T>();
    StatementLease statement = connection().lease(t.select_sql() + t.where_key_sql());
    statement.bind(1, bound_value(key));
    if (!statement.step()) return std::nullopt;
    return t.read_row(statement);
}

template <class T, class K>
T Storage::get(const K& key) {
    std::optional<T> row = get_optional<T>(key);
    if (!row) throw std::system_error(orm_errc::not_found);
    return std::move(*row);
}

template <class T, class... C>
std::vector<T> Storage::get_all(const C&... clauses) {
    const Table<T>& t = table<T>();
    SqlWriter writer(*this);
    writer.text(t.select_sql());
    writer.clauses(query_parts(clauses...));
    std::vector<T> rows;
    query(writer.sql(), writer.parameters(),
          [&](const Statement& statement) { rows.push_back(t.read_row(statement)); });
    return rows;
}

template <class T, class... P, class... C>
std::vector<T> Storage::get_all_without(const ColumnList<P...>& skipped, const C&... clauses) {
    const Table<T>& t = table<T>();
    SqlWriter writer(*this);
    writer.text(t.select_sql_without(column_indices<T>(skipped)));
    writer.clauses(query_parts(clauses...));
    std::vector<T> rows;
    query(writer.sql(), writer.parameters(),
          [&](const Statement& statement) { rows.push_back(t.read_row(statement)); });
    return rows;
}

template <class... C>
void Storage::update_all(const SetClause& set, const C&... clauses) {
    if (set.assignments.empty()) throw std::logic_error("update_all needs at least one assignment");
    SqlWriter writer(*this);
    writer.text("UPDATE ");
    writer.identifier(*locate(set.assignments.front().column).table);
    writer.text(" SET ");
    for (std::size_t i = 0; i < set.assignments.size(); ++i) {
        if (i) writer.text(", ");
        writer.column(set.assignments[i].column);
        writer.text(" = ");
        writer.expression(*set.assignments[i].value);
    }
    writer.clauses(query_parts(clauses...));
    run(writer.sql(), writer.parameters());
}

template <class T, class... C>
void Storage::remove_all(const C&... clauses) {
    SqlWriter writer(*this);
    writer.text("DELETE FROM ");
    writer.identifier(table<T>().name());
    writer.clauses(query_parts(clauses...));
    run(writer.sql(), writer.parameters());
}

template <class T, class... C>
int Storage::count(const C&... clauses) {
    SqlWriter writer(*this);
    writer.text("SELECT COUNT(*) FROM ");
    writer.identifier(table<T>().name());
    writer.clauses(query_parts(clauses...));
    int result = 0;
    query(writer.sql(), writer.parameters(),
          [&](const Statement& statement) { result = statement.column_int(0); });
    return result;
}

template <class V, class... C>
std::vector<V> Storage::select(const Expr<V>& expression, const C&... clauses) {
    std::vector<std::tuple<V>> rows = select(ColumnList<V>{{expression.node}}, clauses...);
    std::vector<V> values;
    values.reserve(rows.size());
    for (std::tuple<V>& row : rows) values.push_back(std::move(std::get<0>(row)));
    return values;
}

template <class... V, class... C>
std::vector<std::tuple<V...>> Storage::select(const ColumnList<V...>& list, const C&... clauses) {
    std::vector<std::tuple<V...>> rows;
    for_each(
        list, [&rows](V... values) { rows.emplace_back(std::move(values)...); }, clauses...);
    return rows;
}

template <class... V, class F, class... C>
void Storage::for_each(const ColumnList<V...>& list, F&& fn, const C&... clauses) {
    // The select list and the clauses are written first to learn which
    // tables they name; FROM is then spliced in between.
    SqlWriter head(*this);
    head.text("SELECT ");
    for (std::size_t i = 0; i < list.nodes.size(); ++i) {
        if (i) head.text(", ");
        head.select_item(*list.nodes[i]);
    }
    SqlWriter tail(*this);
    tail.clauses(query_parts(clauses...));

    std::vector<std::string> tables = head.tables();
    for (const std::string& name : tail.tables())
        if (std::find(tables.begin(), tables.end(), name) == tables.end()) tables.push_back(name);
    std::string sql = head.sql();
    for (std::size_t i = 0; i < tables.size(); ++i)
        sql += (i ? ", " : " FROM ") + quote_identifier(tables[i]);
    sql += tail.sql();
    std::vector<Value> parameters = head.parameters();
    parameters.insert(parameters.end(), tail.parameters().begin(), tail.parameters().end());

    query(sql, parameters, [&](const Statement& statement) {
        std::apply(
            fn, detail::read_tuple<std::tuple<V...>>(statement, std::index_sequence_for<V...>{}));
    });
}

}  // namespace tw::orm
