#pragma once

// The storage mapping in one include: declare tables with make_table and
// make_column, build a Storage with make_storage, and query with where,
// order_by, group_by, limit, columns, count, set/assign.
#include "storage_orm/clauses.h"
#include "storage_orm/column.h"
#include "storage_orm/error.h"
#include "storage_orm/expression.h"
#include "storage_orm/storage.h"
#include "storage_orm/table.h"
#include "storage_orm/transaction.h"
