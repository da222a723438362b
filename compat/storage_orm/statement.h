// Binding parameters and reading columns of a prepared SQLite statement,
// and a statement that finalises itself. Errors throw std::system_error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tw::orm {

using Blob = std::vector<unsigned char>;

// A value handed to SQLite as a bound parameter.
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;

// Binding and reading on a prepared statement. Parameter indices start at 1,
// column indices at 0, as in SQLite. A failed bind or step throws
// std::system_error with SQLite's message.
class Statement {
  public:
    explicit Statement(sqlite3_stmt* statement) : statement_(statement) {}

    void bind_null(int index);
    void bind_int(int index, int value);
    void bind_int64(int index, std::int64_t value);
    void bind_double(int index, double value);
    void bind_text(int index, std::string_view value);
    // An empty range binds a zero-length BLOB, never NULL.
    void bind_blob(int index, const void* data, std::size_t size);
    void bind(int index, const Value& value);
    void bind_all(const std::vector<Value>& values);

    // Steps once: true when a row is ready, false when the statement is done.
    bool step();
    // Steps a statement that returns no rows.
    void run();

    bool column_is_null(int column) const;
    int column_int(int column) const;
    std::int64_t column_int64(int column) const;
    double column_double(int column) const;
    // NULL reads as the empty text.
    std::string column_text(int column) const;
    // The bytes of a BLOB or TEXT value; NULL reads as empty.
    std::string_view column_bytes(int column) const;

    sqlite3_stmt* handle() const { return statement_; }

  protected:
    sqlite3_stmt* statement_;

  private:
    [[noreturn]] void fail(int rc) const;
};

// A statement prepared for one use and finalised with its owner.
class PreparedStatement : public Statement {
  public:
    PreparedStatement(sqlite3* db, const std::string& sql);
    ~PreparedStatement();
    PreparedStatement(const PreparedStatement&) = delete;
    PreparedStatement& operator=(const PreparedStatement&) = delete;
};

}  // namespace tw::orm
