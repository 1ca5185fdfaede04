/*
 * Sends one value of each JSON kind through a table with bind and readAll, and checks that
 * integer, real, text, null and blob come back as they went in, while an object comes back as
 * text.
 */
#include "core/sqlite_row.h"

#include "core/sqlite_database.h"
#include "support/json_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

TEST(SqliteRowTest, ValuesKeepTheirKindFromReadToBind)
{
    TempDir dir;
    SqliteDatabase db(dir.filePath(QStringLiteral("rows.db")));
    // A quote inside a quoted SQL identifier is doubled, so the table's real name is odd "name;
    // tableColumns below is given that plain form.
    db.exec("CREATE TABLE \"odd \"\"name\" (i, r, t, n, b, j)");
    SqliteStatement insert = db.prepare("INSERT INTO \"odd \"\"name\" VALUES (?, ?, ?, ?, ?, ?)");
    // The integer is -(2^53 + 1), which a double can't hold: a detour through floating point would
    // turn it into -9007199254740992.
    const Json source = jsonFixture(R"({"i": -9007199254740993, "r": 1.5, "t": "été", "n": null, "j": {"a": [1]}})");
    sqlite_row::bind(insert, 1, source["i"]);
    sqlite_row::bind(insert, 2, source["r"]);
    sqlite_row::bind(insert, 3, source["t"]);
    sqlite_row::bind(insert, 4, source["n"]);
    sqlite_row::bind(insert, 5, Json::binary({0, 255, 7}));
    sqlite_row::bind(insert, 6, source["j"]);
    insert.step();

    SqliteStatement select = db.prepare("SELECT i, r, t, n, b, j, typeof(b) AS kind FROM \"odd \"\"name\"");
    const std::vector<Json> rows = sqlite_row::readAll(select);
    ASSERT_EQ(rows.size(), 1u);
    const Json &row = rows.front();
    EXPECT_EQ(row["i"], source["i"]);
    EXPECT_TRUE(row["i"].is_number_integer());
    EXPECT_EQ(row["r"], 1.5);
    EXPECT_EQ(row["t"], "été");
    EXPECT_TRUE(row["n"].is_null());
    EXPECT_EQ(row["b"], Json::binary({0, 255, 7}));
    EXPECT_EQ(row["kind"], "blob");
    // The object was stored as compact JSON text, and reading doesn't parse it again, so the
    // expected value is a string.
    EXPECT_EQ(row["j"], "{\"a\":[1]}");
    EXPECT_EQ(sqlite_row::tableColumns(db, QStringLiteral("odd \"name")),
              (QStringList{QStringLiteral("i"), QStringLiteral("r"), QStringLiteral("t"), QStringLiteral("n"),
                           QStringLiteral("b"), QStringLiteral("j")}));
    EXPECT_TRUE(sqlite_row::tableColumns(db, QStringLiteral("missing")).isEmpty());
}
