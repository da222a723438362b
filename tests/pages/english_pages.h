// The fixture of the page tests drawn in English: a fresh data folder with
// its database as the program's globals, and the page-query worker stopped
// at the end, as the shutdown does, before the database goes. Header only.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "app/page_query.h"
#include "app/shell_globals.h"
#include "storage/database.h"
#include "tests/support/temp_folder.h"
#include "ui/common/translations.h"

namespace tw::test {

class EnglishPages : public testing::Test {
  protected:
    void SetUp() override {
        g_currentLang = kLangEnglish;
        tw_dir_path = folder_.PathString();
        cfg.data = folder_.File("data");
        db = std::make_shared<DataBase>(folder_.File("tw.db"));
    }
    void TearDown() override {
        tw::StopPageQueries();
        db.reset();
    }
    TempFolder folder_;
};

}  // namespace tw::test
