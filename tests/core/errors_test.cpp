/*
 * Runs errorTextForm over a table of exception pointers and compares the text it gives for each.
 */
#include "core/errors.h"

#include <gtest/gtest.h>

#include <stdexcept>

TEST(ErrorTextFormTest, NamesTheKindOfTheFailuresTheCloudDistinguishes)
{
    struct Case {
        std::exception_ptr error;
        const char *text;
    };
    // Three of the error types get a prefix, while ArgumentError and std::runtime_error show their
    // bare message. The thrown int has no message to read, so it gets a fixed text, and a null
    // pointer gives an empty one.
    const Case cases[] = {
        {std::make_exception_ptr(StateError(QStringLiteral("busy"))), "Bad state: busy"},
        {std::make_exception_ptr(FormatError(QStringLiteral("bad json"))), "FormatException: bad json"},
        {std::make_exception_ptr(UnsupportedOperationError(QStringLiteral("Unsupported execution command: x"))),
         "Unsupported operation: Unsupported execution command: x"},
        {std::make_exception_ptr(ArgumentError(QStringLiteral("sessionId is required"))), "sessionId is required"},
        {std::make_exception_ptr(HttpError(503, HttpError::statusText(503))), "HTTP 503"},
        {std::make_exception_ptr(std::runtime_error("plain")), "plain"},
        {std::make_exception_ptr(42), "unknown error"},
        {std::exception_ptr(), ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(errorTextForm(c.error), QString::fromUtf8(c.text));
}
