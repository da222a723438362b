#pragma once

// The storage mapping in one include: declare tables with make_table and
// make_column, build a Storage with make_storage, and query with where,
// order_by, group_by, limit, columns, count, set/assign.
#include "clauses.h"
#include "column.h"
#include "error.h"
#include "expression.h"
#include "storage.h"
#include "table.h"
#include "transaction.h"
