#pragma once

#include <QString>
#include <optional>
#include <utility>
#include <variant>

// A failure as it crosses a service boundary: the short German sentence for the user and
// the full text for the log. Exceptions never cross a boundary; this does.
struct Error {
    QString localizedDescription;
    QString fullDescription;

    static Error make(const QString& localized, const QString& full = {})
    {
        return Error{localized, full.isEmpty() ? localized : full};
    }
};

template<typename T>
class Result {
public:
    Result(T value) : m_data(std::move(value)) {}
    Result(Error error) : m_data(std::move(error)) {}

    bool ok() const { return std::holds_alternative<T>(m_data); }
    explicit operator bool() const { return ok(); }
    const T& value() const { return std::get<T>(m_data); }
    T& value() { return std::get<T>(m_data); }
    const Error& error() const { return std::get<Error>(m_data); }

private:
    std::variant<T, Error> m_data;
};
