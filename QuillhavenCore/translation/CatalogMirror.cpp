#include "translation/CatalogMirror.h"

#include "model/PGTypeCatalog.h"
#include "model/PGTypes.h"
#include "support/Error.h"
#include "support/Logger.h"
#include "support/Text.h"
#include "translation/SchemaTranslator.h"
#include "translation/ServerSettings.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sqlite3.h>
#include <string_view>
#include <unordered_map>

namespace quillhaven {
namespace {

const Logger& logger() {
    static const Logger instance("CatalogMirror");
    return instance;
}

constexpr std::int64_t catalogNamespace = 11;
constexpr std::int64_t publicNamespace = 2200;
constexpr std::int64_t informationSchemaNamespace = 13207;
constexpr std::int64_t firstObjectOid = 16384;
constexpr std::int64_t ownerOid = 10;
constexpr const char* databaseName = "sqlite";
constexpr const char* userName = "sqlite";

// Every column is declared "<postgres type> <sqlite affinity>": SQLite stores by the second
// word, the first tells the client's type.
constexpr const char* catalogTables = R"SQL(
CREATE TABLE pg_namespace (oid oid integer, nspname name text, nspowner oid integer, nspacl _aclitem text);
CREATE TABLE pg_class (oid oid integer, relname name text, relnamespace oid integer, reltype oid integer,
  reloftype oid integer, relowner oid integer, relam oid integer, relfilenode oid integer,
  reltablespace oid integer, relpages int4 integer, reltuples float4 numeric, relallvisible int4 integer,
  reltoastrelid oid integer, relhasindex bool integer, relisshared bool integer, relpersistence char text,
  relkind char text, relnatts int2 integer, relchecks int2 integer, relhasrules bool integer,
  relhastriggers bool integer, relhassubclass bool integer, relrowsecurity bool integer,
  relforcerowsecurity bool integer, relispopulated bool integer, relreplident char text,
  relispartition bool integer, relrewrite oid integer, relfrozenxid xid text, relminmxid xid text,
  relacl _aclitem text, reloptions _text text, relpartbound pg_node_tree text);
CREATE TABLE pg_attribute (attrelid oid integer, attname name text, atttypid oid integer,
  attstattarget int4 integer, attlen int2 integer, attnum int2 integer, attndims int4 integer,
  attcacheoff int4 integer, atttypmod int4 integer, attbyval bool integer, attalign char text,
  attstorage char text, attcompression char text, attnotnull bool integer, atthasdef bool integer,
  atthasmissing bool integer, attidentity char text, attgenerated char text, attisdropped bool integer,
  attislocal bool integer, attinhcount int4 integer, attcollation oid integer, attacl _aclitem text,
  attoptions _text text, attfdwoptions _text text, attmissingval anyarray text);
CREATE TABLE pg_type (oid oid integer, typname name text, typnamespace oid integer, typowner oid integer,
  typlen int2 integer, typbyval bool integer, typtype char text, typcategory char text,
  typispreferred bool integer, typisdefined bool integer, typdelim char text, typrelid oid integer,
  typsubscript regproc text, typelem oid integer, typarray oid integer, typinput regproc text,
  typoutput regproc text, typreceive regproc text, typsend regproc text, typmodin regproc text,
  typmodout regproc text, typanalyze regproc text, typalign char text, typstorage char text,
  typnotnull bool integer, typbasetype oid integer, typtypmod int4 integer, typndims int4 integer,
  typcollation oid integer, typdefaultbin pg_node_tree text, typdefault text text, typacl _aclitem text);
CREATE TABLE pg_index (indexrelid oid integer, indrelid oid integer, indnatts int2 integer,
  indnkeyatts int2 integer, indisunique bool integer, indnullsnotdistinct bool integer,
  indisprimary bool integer, indisexclusion bool integer, indimmediate bool integer,
  indisclustered bool integer, indisvalid bool integer, indcheckxmin bool integer, indisready bool integer,
  indislive bool integer, indisreplident bool integer, indkey int2vector text, indcollation oidvector text,
  indclass oidvector text, indoption int2vector text, indexprs pg_node_tree text, indpred pg_node_tree text);
CREATE TABLE pg_constraint (oid oid integer, conname name text, connamespace oid integer, contype char text,
  condeferrable bool integer, condeferred bool integer, convalidated bool integer, conrelid oid integer,
  contypid oid integer, conindid oid integer, conparentid oid integer, confrelid oid integer,
  confupdtype char text, confdeltype char text, confmatchtype char text, conislocal bool integer,
  coninhcount int4 integer, connoinherit bool integer, conkey _int2 text, confkey _int2 text,
  conpfeqop _oid text, conppeqop _oid text, conffeqop _oid text, confdelsetcols _int2 text,
  conexclop _oid text, conbin pg_node_tree text);
CREATE TABLE pg_attrdef (oid oid integer, adrelid oid integer, adnum int2 integer, adbin pg_node_tree text);
CREATE TABLE pg_description (objoid oid integer, classoid oid integer, objsubid int4 integer, description text text);
CREATE TABLE pg_shdescription (objoid oid integer, classoid oid integer, description text text);
CREATE TABLE pg_database (oid oid integer, datname name text, datdba oid integer, encoding int4 integer,
  datlocprovider char text, datistemplate bool integer, datallowconn bool integer, datconnlimit int4 integer,
  datfrozenxid xid text, datminmxid xid text, dattablespace oid integer, datcollate text text,
  datctype text text, daticulocale text text, datcollversion text text, datacl _aclitem text);
CREATE TABLE pg_roles (rolname name text, rolsuper bool integer, rolinherit bool integer,
  rolcreaterole bool integer, rolcreatedb bool integer, rolcanlogin bool integer, rolreplication bool integer,
  rolconnlimit int4 integer, rolpassword text text, rolvaliduntil timestamptz text, rolbypassrls bool integer,
  rolconfig _text text, oid oid integer);
CREATE TABLE pg_user (usename name text, usesysid oid integer, usecreatedb bool integer, usesuper bool integer,
  userepl bool integer, usebypassrls bool integer, passwd text text, valuntil timestamptz text, useconfig _text text);
CREATE TABLE pg_settings (name text text, setting text text, unit text text, category text text,
  short_desc text text, extra_desc text text, context text text, vartype text text, source text text,
  min_val text text, max_val text text, enumvals _text text, boot_val text text, reset_val text text,
  sourcefile text text, sourceline int4 integer, pending_restart bool integer);
CREATE TABLE pg_proc (oid oid integer, proname name text, pronamespace oid integer, proowner oid integer,
  prolang oid integer, procost float4 numeric, prorows float4 numeric, provariadic oid integer,
  prosupport regproc text, prokind char text, prosecdef bool integer, proleakproof bool integer,
  proisstrict bool integer, proretset bool integer, provolatile char text, proparallel char text,
  pronargs int2 integer, pronargdefaults int2 integer, prorettype oid integer, proargtypes oidvector text,
  proallargtypes _oid text, proargmodes _char text, proargnames _text text, proargdefaults pg_node_tree text,
  protrftypes _oid text, prosrc text text, probin text text, prosqlbody pg_node_tree text,
  proconfig _text text, proacl _aclitem text);
CREATE TABLE pg_am (oid oid integer, amname name text, amhandler regproc text, amtype char text);
CREATE TABLE pg_collation (oid oid integer, collname name text, collnamespace oid integer,
  collowner oid integer, collprovider char text, collisdeterministic bool integer, collencoding int4 integer,
  collcollate text text, collctype text text, colliculocale text text, collversion text text);
CREATE TABLE pg_inherits (inhrelid oid integer, inhparent oid integer, inhseqno int4 integer, inhdetachpending bool integer);
CREATE TABLE pg_sequence (seqrelid oid integer, seqtypid oid integer, seqstart int8 integer,
  seqincrement int8 integer, seqmax int8 integer, seqmin int8 integer, seqcache int8 integer, seqcycle bool integer);
CREATE TABLE pg_tablespace (oid oid integer, spcname name text, spcowner oid integer, spcacl _aclitem text, spcoptions _text text);
CREATE TABLE pg_extension (oid oid integer, extname name text, extowner oid integer, extnamespace oid integer,
  extrelocatable bool integer, extversion text text, extconfig _oid text, extcondition _text text);
CREATE TABLE pg_enum (oid oid integer, enumtypid oid integer, enumsortorder float4 numeric, enumlabel name text);
CREATE TABLE pg_trigger (oid oid integer, tgrelid oid integer, tgparentid oid integer, tgname name text,
  tgfoid oid integer, tgtype int2 integer, tgenabled char text, tgisinternal bool integer,
  tgconstrrelid oid integer, tgconstrindid oid integer, tgconstraint oid integer, tgdeferrable bool integer,
  tginitdeferred bool integer, tgnargs int2 integer, tgattr int2vector text, tgargs bytea text,
  tgqual pg_node_tree text, tgoldtable name text, tgnewtable name text);
CREATE TABLE pg_rewrite (oid oid integer, rulename name text, ev_class oid integer, ev_type char text,
  ev_enabled char text, is_instead bool integer, ev_qual pg_node_tree text, ev_action pg_node_tree text);
CREATE TABLE pg_policy (oid oid integer, polname name text, polrelid oid integer, polcmd char text,
  polpermissive bool integer, polroles _oid text, polqual pg_node_tree text, polwithcheck pg_node_tree text);
CREATE TABLE pg_statistic_ext (oid oid integer, stxrelid oid integer, stxname name text,
  stxnamespace oid integer, stxowner oid integer, stxstattarget int4 integer, stxkeys int2vector text,
  stxkind _char text, stxexprs pg_node_tree text);
CREATE TABLE pg_publication (oid oid integer, pubname name text, pubowner oid integer, puballtables bool integer,
  pubinsert bool integer, pubupdate bool integer, pubdelete bool integer, pubtruncate bool integer, pubviaroot bool integer);
CREATE TABLE pg_publication_rel (oid oid integer, prpubid oid integer, prrelid oid integer,
  prqual pg_node_tree text, prattrs int2vector text);
CREATE TABLE pg_publication_namespace (oid oid integer, pnpubid oid integer, pnnspid oid integer);
CREATE TABLE pg_partitioned_table (partrelid oid integer, partstrat char text, partnatts int2 integer,
  partdefid oid integer, partattrs int2vector text, partclass oidvector text, partcollation oidvector text,
  partexprs pg_node_tree text);
CREATE TABLE pg_foreign_table (ftrelid oid integer, ftserver oid integer, ftoptions _text text);
CREATE TABLE pg_language (oid oid integer, lanname name text, lanowner oid integer, lanispl bool integer,
  lanpltrusted bool integer, lanplcallfoid oid integer, laninline oid integer, lanvalidator oid integer, lanacl _aclitem text);
CREATE TABLE pg_depend (classid oid integer, objid oid integer, objsubid int4 integer, refclassid oid integer,
  refobjid oid integer, refobjsubid int4 integer, deptype char text);
CREATE TABLE pg_range (rngtypid oid integer, rngsubtype oid integer, rngmultitypid oid integer,
  rngcollation oid integer, rngsubopc oid integer, rngcanonical regproc text, rngsubdiff regproc text);
CREATE TABLE pg_operator (oid oid integer, oprname name text, oprnamespace oid integer, oprowner oid integer,
  oprkind char text, oprcanmerge bool integer, oprcanhash bool integer, oprleft oid integer, oprright oid integer,
  oprresult oid integer, oprcom oid integer, oprnegate oid integer, oprcode regproc text);
CREATE TABLE pg_opclass (oid oid integer, opcmethod oid integer, opcname name text, opcnamespace oid integer,
  opcowner oid integer, opcfamily oid integer, opcintype oid integer, opcdefault bool integer, opckeytype oid integer);
CREATE TABLE pg_event_trigger (oid oid integer, evtname name text, evtevent name text, evtowner oid integer,
  evtfoid oid integer, evtenabled char text, evttags _text text);
CREATE TABLE pg_matviews (schemaname name text, matviewname name text, matviewowner name text,
  tablespace name text, hasindexes bool integer, ispopulated bool integer, definition text text);
CREATE TABLE pg_stat_activity (datid oid integer, datname name text, pid int4 integer, usesysid oid integer,
  usename name text, application_name text text, client_addr inet text, backend_start timestamptz text,
  state text text, query text text);
CREATE UNIQUE INDEX pg_class_oid ON pg_class (oid);
CREATE UNIQUE INDEX pg_attribute_relid_attnum ON pg_attribute (attrelid, attnum);
CREATE UNIQUE INDEX pg_type_oid ON pg_type (oid);
CREATE INDEX pg_index_indrelid ON pg_index (indrelid);
CREATE INDEX pg_constraint_conrelid ON pg_constraint (conrelid);
CREATE VIEW pg_tables AS SELECT 'public' AS schemaname, c.relname AS tablename, 'sqlite' AS tableowner,
  NULL AS tablespace, c.relhasindex AS hasindexes, 0 AS hasrules, 0 AS hastriggers, 0 AS rowsecurity
  FROM pg_class c WHERE c.relkind = 'r';
CREATE VIEW pg_views AS SELECT 'public' AS schemaname, c.relname AS viewname, 'sqlite' AS viewowner,
  pg_get_viewdef(c.oid) AS definition FROM pg_class c WHERE c.relkind = 'v';
CREATE VIEW pg_indexes AS SELECT 'public' AS schemaname, t.relname AS tablename, i.relname AS indexname,
  NULL AS tablespace, pg_get_indexdef(i.oid) AS indexdef
  FROM pg_index x JOIN pg_class t ON t.oid = x.indrelid JOIN pg_class i ON i.oid = x.indexrelid;
CREATE VIEW pg_stat_user_tables AS SELECT c.oid AS relid, 'public' AS schemaname, c.relname AS relname,
  0 AS seq_scan, 0 AS seq_tup_read, 0 AS idx_scan, 0 AS idx_tup_fetch, 0 AS n_tup_ins, 0 AS n_tup_upd,
  0 AS n_tup_del, 0 AS n_tup_hot_upd, 0 AS n_live_tup, 0 AS n_dead_tup, 0 AS n_mod_since_analyze,
  0 AS n_ins_since_vacuum, NULL AS last_vacuum, NULL AS last_autovacuum, NULL AS last_analyze,
  NULL AS last_autoanalyze, 0 AS vacuum_count, 0 AS autovacuum_count, 0 AS analyze_count,
  0 AS autoanalyze_count FROM pg_class c WHERE c.relkind = 'r';
CREATE VIEW pg_stat_all_tables AS SELECT * FROM pg_stat_user_tables;
CREATE VIEW pg_statio_user_tables AS SELECT c.oid AS relid, 'public' AS schemaname,
  c.relname AS relname, 0 AS heap_blks_read, 0 AS heap_blks_hit, 0 AS idx_blks_read,
  0 AS idx_blks_hit, NULL AS toast_blks_read, NULL AS toast_blks_hit, NULL AS tidx_blks_read,
  NULL AS tidx_blks_hit FROM pg_class c WHERE c.relkind = 'r';
CREATE VIEW pg_statio_all_tables AS SELECT * FROM pg_statio_user_tables;
)SQL";

constexpr const char* informationSchemaTables = R"SQL(
CREATE TABLE information_schema.schemata (catalog_name sql_identifier text, schema_name sql_identifier text,
  schema_owner sql_identifier text, default_character_set_catalog sql_identifier text,
  default_character_set_schema sql_identifier text, default_character_set_name sql_identifier text,
  sql_path character_data text);
CREATE TABLE information_schema.tables (table_catalog sql_identifier text, table_schema sql_identifier text,
  table_name sql_identifier text, table_type character_data text,
  self_referencing_column_name sql_identifier text, reference_generation character_data text,
  user_defined_type_catalog sql_identifier text, user_defined_type_schema sql_identifier text,
  user_defined_type_name sql_identifier text, is_insertable_into yes_or_no text, is_typed yes_or_no text,
  commit_action character_data text);
CREATE TABLE information_schema.columns (table_catalog sql_identifier text, table_schema sql_identifier text,
  table_name sql_identifier text, column_name sql_identifier text, ordinal_position cardinal_number integer,
  column_default character_data text, is_nullable yes_or_no text, data_type character_data text,
  character_maximum_length cardinal_number integer, character_octet_length cardinal_number integer,
  numeric_precision cardinal_number integer, numeric_precision_radix cardinal_number integer,
  numeric_scale cardinal_number integer, datetime_precision cardinal_number integer,
  interval_type character_data text, interval_precision cardinal_number integer,
  character_set_catalog sql_identifier text, character_set_schema sql_identifier text,
  character_set_name sql_identifier text, collation_catalog sql_identifier text,
  collation_schema sql_identifier text, collation_name sql_identifier text,
  domain_catalog sql_identifier text, domain_schema sql_identifier text, domain_name sql_identifier text,
  udt_catalog sql_identifier text, udt_schema sql_identifier text, udt_name sql_identifier text,
  scope_catalog sql_identifier text, scope_schema sql_identifier text, scope_name sql_identifier text,
  maximum_cardinality cardinal_number integer, dtd_identifier sql_identifier text,
  is_self_referencing yes_or_no text, is_identity yes_or_no text, identity_generation character_data text,
  identity_start character_data text, identity_increment character_data text,
  identity_maximum character_data text, identity_minimum character_data text,
  identity_cycle yes_or_no text, is_generated character_data text,
  generation_expression character_data text, is_updatable yes_or_no text);
CREATE TABLE information_schema.views (table_catalog sql_identifier text, table_schema sql_identifier text,
  table_name sql_identifier text, view_definition character_data text, check_option character_data text,
  is_updatable yes_or_no text, is_insertable_into yes_or_no text, is_trigger_updatable yes_or_no text,
  is_trigger_deletable yes_or_no text, is_trigger_insertable_into yes_or_no text);
CREATE TABLE information_schema.key_column_usage (constraint_catalog sql_identifier text,
  constraint_schema sql_identifier text, constraint_name sql_identifier text,
  table_catalog sql_identifier text, table_schema sql_identifier text, table_name sql_identifier text,
  column_name sql_identifier text, ordinal_position cardinal_number integer,
  position_in_unique_constraint cardinal_number integer);
CREATE TABLE information_schema.table_constraints (constraint_catalog sql_identifier text,
  constraint_schema sql_identifier text, constraint_name sql_identifier text,
  table_catalog sql_identifier text, table_schema sql_identifier text, table_name sql_identifier text,
  constraint_type character_data text, is_deferrable yes_or_no text, initially_deferred yes_or_no text,
  enforced yes_or_no text, nulls_distinct yes_or_no text);
CREATE TABLE information_schema.referential_constraints (constraint_catalog sql_identifier text,
  constraint_schema sql_identifier text, constraint_name sql_identifier text,
  unique_constraint_catalog sql_identifier text, unique_constraint_schema sql_identifier text,
  unique_constraint_name sql_identifier text, match_option character_data text,
  update_rule character_data text, delete_rule character_data text);
)SQL";

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string textOf(const Cell& cell) {
    return SchemaTranslator::textualForm(cell);
}
std::int64_t intOf(const Cell& cell) {
    if (!cell) return 0;
    if (auto* n = std::get_if<std::int64_t>(&*cell)) return *n;
    if (auto* b = std::get_if<bool>(&*cell)) return *b ? 1 : 0;
    if (auto* d = std::get_if<double>(&*cell)) return static_cast<std::int64_t>(*d);
    try {
        return std::stoll(std::get<std::string>(*cell));
    } catch (...) {
        return 0;
    }
}

// PostgreSQL's text form of an array of numbers: {1,2}.
std::string arrayText(const std::vector<std::int64_t>& values, char open = '{', char sep = ',',
                      char close = '}') {
    std::string s;
    if (open) s += open;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) s += sep;
        s += std::to_string(values[i]);
    }
    if (close) s += close;
    return s;
}

std::string quoteIdent(const std::string& name) {
    bool plain =
        !name.empty() && (std::islower(static_cast<unsigned char>(name[0])) || name[0] == '_');
    for (char c : name)
        if (!(std::islower(static_cast<unsigned char>(c)) ||
              std::isdigit(static_cast<unsigned char>(c)) || c == '_'))
            plain = false;
    return plain ? name : SchemaTranslator::quoteIdentifier(name);
}

std::string referentialAction(const std::string& action) {
    std::string a = text::toUpperASCII(action);
    if (a == "CASCADE") return "c";
    if (a == "SET NULL") return "n";
    if (a == "SET DEFAULT") return "d";
    if (a == "RESTRICT") return "r";
    return "a";
}
std::string actionRule(const std::string& code) {
    if (code == "c") return "CASCADE";
    if (code == "n") return "SET NULL";
    if (code == "d") return "SET DEFAULT";
    if (code == "r") return "RESTRICT";
    return "NO ACTION";
}

// Arrays are kept in PostgreSQL's text form: {a,b} (1-based) or, for the vector types,
// "a b" (0-based).
std::vector<std::string> arrayItems(const std::string& text, bool& vector) {
    std::vector<std::string> items;
    std::string body = text;
    vector = true;
    if (!body.empty() && body.front() == '{' && body.back() == '}') {
        vector = false;
        body = body.substr(1, body.size() - 2);
    }
    char sep = vector ? ' ' : ',';
    std::string item;
    bool quoted = false;
    for (std::size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        if (c == '"') {
            quoted = !quoted;
            continue;
        }
        if (c == '\\' && i + 1 < body.size()) {
            item += body[++i];
            continue;
        }
        if (c == sep && !quoted) {
            items.push_back(item);
            item.clear();
            continue;
        }
        item += c;
    }
    if (!item.empty() || !items.empty()) items.push_back(item);
    return items;
}

std::string argText(sqlite3_value* v) {
    auto* t = sqlite3_value_text(v);
    return t ? reinterpret_cast<const char*>(t) : "";
}

void resultText(sqlite3_context* ctx, const std::string& s) {
    sqlite3_result_text(ctx, s.c_str(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

// The element of array v[0] at subscript v[1]: counted from the array's own lower bound (an
// int2vector/oidvector starts at 0) or always from 1. Integers come back as integers.
void arrayElement(sqlite3_context* ctx, sqlite3_value** v, bool fromLowerBound) {
    if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
    bool vector = false;
    auto items = arrayItems(argText(v[0]), vector);
    std::int64_t index = sqlite3_value_int64(v[1]) - (fromLowerBound && vector ? 0 : 1);
    if (index < 0 || index >= static_cast<std::int64_t>(items.size()))
        return sqlite3_result_null(ctx);
    const std::string& item = items[static_cast<std::size_t>(index)];
    char* end = nullptr;
    long long n = std::strtoll(item.c_str(), &end, 10);
    if (!item.empty() && end && *end == '\0') return sqlite3_result_int64(ctx, n);
    resultText(ctx, item);
}

const CatalogMirror::Details& detailsOf(sqlite3_context* ctx) {
    return *static_cast<const CatalogMirror::Details*>(sqlite3_user_data(ctx));
}

void lookupFunction(sqlite3_context* ctx, const std::map<std::int64_t, std::string>& map,
                    sqlite3_value* key) {
    if (sqlite3_value_type(key) == SQLITE_NULL) return sqlite3_result_null(ctx);
    auto it = map.find(sqlite3_value_int64(key));
    if (it == map.end()) return sqlite3_result_null(ctx);
    resultText(ctx, it->second);
}

// PostgreSQL's own OIDs of the catalog relations, which clients name as 'pg_class'::regclass.
constexpr std::pair<std::string_view, std::int64_t> catalogRelations[] = {
    {"pg_type", 1247},        {"pg_attribute", 1249}, {"pg_proc", 1255},     {"pg_class", 1259},
    {"pg_authid", 1260},      {"pg_database", 1262},  {"pg_am", 2601},       {"pg_attrdef", 2604},
    {"pg_constraint", 2606},  {"pg_inherits", 2611},  {"pg_index", 2610},    {"pg_namespace", 2615},
    {"pg_description", 2609}, {"pg_collation", 3456}, {"pg_sequence", 2224}, {"pg_trigger", 2620},
    {"pg_rewrite", 2618},
};

std::int64_t catalogRelationOid(const std::string& name) {
    for (const auto& [relation, oid] : catalogRelations)
        if (relation == name) return oid;
    return 0;
}

struct RegexCache {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<std::regex>> entries;
};

std::shared_ptr<std::regex> compiled(const std::string& pattern, bool icase) {
    static RegexCache cache;
    std::lock_guard lock(cache.mutex);
    std::string key = (icase ? "i:" : "c:") + pattern;
    auto it = cache.entries.find(key);
    if (it != cache.entries.end()) return it->second;
    if (cache.entries.size() > 256) cache.entries.clear();
    auto flags = std::regex::ECMAScript;
    if (icase) flags |= std::regex::icase;
    auto re = std::make_shared<std::regex>(pattern, flags);
    cache.entries.emplace(key, re);
    return re;
}

// One sort key as SQLite orders values: NULL, then numbers, then text.
struct SortKey {
    int rank = 0; // 0 NULL, 1 number, 2 text
    double number = 0;
    std::string text;
    bool descending = false;
};

struct OrderedAgg {
    std::vector<std::pair<std::vector<SortKey>, std::optional<std::string>>> items;
    std::optional<std::string> separator;
};

void orderedAggStep(sqlite3_context* ctx, int n, sqlite3_value** v) {
    auto** slot = static_cast<OrderedAgg**>(sqlite3_aggregate_context(ctx, sizeof(OrderedAgg*)));
    if (!slot) return sqlite3_result_error_nomem(ctx);
    if (!*slot) {
        *slot = new OrderedAgg;
        if (n > 1 && sqlite3_value_type(v[1]) != SQLITE_NULL) (*slot)->separator = argText(v[1]);
    }
    std::vector<SortKey> keys;
    for (int k = 2; k + 1 < n; k += 2) {
        SortKey key;
        switch (sqlite3_value_type(v[k])) {
        case SQLITE_NULL:
            break;
        case SQLITE_INTEGER:
        case SQLITE_FLOAT:
            key.rank = 1;
            key.number = sqlite3_value_double(v[k]);
            break;
        default:
            key.rank = 2;
            key.text = argText(v[k]);
        }
        key.descending = sqlite3_value_int(v[k + 1]) != 0;
        keys.push_back(std::move(key));
    }
    std::optional<std::string> value;
    if (sqlite3_value_type(v[0]) != SQLITE_NULL) value = argText(v[0]);
    (*slot)->items.emplace_back(std::move(keys), std::move(value));
}

void orderedAggFinal(sqlite3_context* ctx) {
    auto** slot = static_cast<OrderedAgg**>(sqlite3_aggregate_context(ctx, 0));
    if (!slot || !*slot) return sqlite3_result_null(ctx);
    std::unique_ptr<OrderedAgg> agg(*slot);
    auto before = [](const SortKey& a, const SortKey& b) {
        if (a.rank != b.rank) return a.rank < b.rank;
        if (a.rank == 1) return a.number < b.number;
        return a.text < b.text;
    };
    std::stable_sort(agg->items.begin(), agg->items.end(), [&](const auto& x, const auto& y) {
        for (std::size_t k = 0; k < x.first.size() && k < y.first.size(); ++k) {
            const SortKey &a = x.first[k], &b = y.first[k];
            if (before(a, b)) return !a.descending;
            if (before(b, a)) return a.descending;
        }
        return false;
    });
    std::string out;
    if (agg->separator) {
        bool any = false;
        for (const auto& [keys, value] : agg->items) {
            if (!value) continue;
            if (any) out += *agg->separator;
            out += *value;
            any = true;
        }
        if (!any) return sqlite3_result_null(ctx);
        return resultText(ctx, out);
    }
    for (const auto& [keys, value] : agg->items) {
        out += out.empty() ? "{" : ",";
        if (!value) {
            out += "NULL";
            continue;
        }
        bool plain = !value->empty() && value->find_first_of(",{}\" \\") == std::string::npos &&
                     text::toLowerASCII(*value) != "null";
        if (plain) {
            out += *value;
            continue;
        }
        out += '"';
        for (char c : *value) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    resultText(ctx, out + "}");
}

void registerFunctions(sqlite3* db, CatalogMirror::Details* details) {
    auto fn = [&](const char* name, int args, auto body, void* data = nullptr) {
        sqlite3_create_function_v2(db, name, args, SQLITE_UTF8 | SQLITE_DETERMINISTIC, data, body,
                                   nullptr, nullptr, nullptr);
    };
    auto constText = [&](const char* name, int args, const char* value) {
        sqlite3_create_function_v2(
            db, name, args, SQLITE_UTF8, const_cast<char*>(value),
            [](sqlite3_context* ctx, int, sqlite3_value**) {
                sqlite3_result_text(ctx, static_cast<const char*>(sqlite3_user_data(ctx)), -1,
                                    SQLITE_STATIC);
            },
            nullptr, nullptr, nullptr);
    };
    auto constInt = [&](const char* name, int args, std::intptr_t value) {
        sqlite3_create_function_v2(
            db, name, args, SQLITE_UTF8, reinterpret_cast<void*>(value),
            [](sqlite3_context* ctx, int, sqlite3_value**) {
                sqlite3_result_int64(ctx, reinterpret_cast<std::intptr_t>(sqlite3_user_data(ctx)));
            },
            nullptr, nullptr, nullptr);
    };
    auto constNull = [&](const char* name, int args) {
        sqlite3_create_function_v2(
            db, name, args, SQLITE_UTF8, nullptr,
            [](sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_null(ctx); }, nullptr,
            nullptr, nullptr);
    };

    constText("version", 0, "PostgreSQL 14.0 (sqlite-proxy)");
    constText("current_database", 0, databaseName);
    constText("current_user", 0, userName);
    constText("session_user", 0, userName);
    constText("current_schema", 0, "public");
    constText("pg_get_userbyid", 1, userName);
    constText("pg_encoding_to_char", 1, "UTF8");
    constText("inet_server_addr", 0, "127.0.0.1");
    constText("pg_size_pretty", 1, "0 bytes");
    constInt("inet_server_port", 0, 5432);
    constInt("pg_backend_pid", 0, 1);
    constInt("pg_is_in_recovery", 0, 0);
    constInt("txid_current", 0, 1);
    for (const char* name : {"pg_relation_size", "pg_total_relation_size", "pg_table_size",
                             "pg_indexes_size", "pg_database_size"}) {
        constInt(name, 1, 0);
        constInt(name, 2, 0);
    }
    constInt("pg_relation_is_publishable", 1, 0);
    // Relations are never partitions here: each is its own only ancestor.
    fn("pg_partition_ancestors", 1,
       [](sqlite3_context* ctx, int, sqlite3_value** v) { sqlite3_result_value(ctx, v[0]); });
    fn("pg_partition_root", 1,
       [](sqlite3_context* ctx, int, sqlite3_value** v) { sqlite3_result_value(ctx, v[0]); });
    for (const char* name : {"pg_table_is_visible", "pg_type_is_visible", "pg_function_is_visible",
                             "pg_collation_is_visible", "pg_opclass_is_visible"})
        constInt(name, 1, 1);
    for (const char* name :
         {"has_table_privilege", "has_schema_privilege", "has_database_privilege",
          "has_column_privilege", "has_function_privilege", "has_sequence_privilege",
          "has_any_column_privilege", "pg_has_role"})
        for (int n : {2, 3, 4}) constInt(name, n, 1);
    for (int n : {1, 2}) {
        constNull("obj_description", n);
        constNull("shobj_description", n);
        constNull("pg_get_triggerdef", n);
        constNull("pg_get_ruledef", n);
        constNull("pg_get_functiondef", n);
        constNull("pg_get_partkeydef", n);
        constNull("pg_get_serial_sequence", n);
        constNull("pg_get_statisticsobjdef_columns", n);
        constNull("pg_get_function_arguments", n);
        constNull("pg_get_function_result", n);
        constNull("pg_get_function_identity_arguments", n);
        constNull("pg_get_partition_constraintdef", n);
    }
    constNull("col_description", 2);
    constText("current_schemas", 1, "{pg_catalog,public}");

    // format_type(oid, typmod)
    fn("format_type", 2, [](sqlite3_context* ctx, int, sqlite3_value** v) {
        if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
        std::int32_t mod = sqlite3_value_type(v[1]) == SQLITE_NULL ? -1 : sqlite3_value_int(v[1]);
        resultText(ctx, CatalogMirror::formatType(sqlite3_value_int(v[0]), mod));
    });
    // pg_get_expr(expr, relation[, pretty]): expressions are kept as their SQL text.
    for (int n : {2, 3})
        fn("pg_get_expr", n,
           [](sqlite3_context* ctx, int, sqlite3_value** v) { sqlite3_result_value(ctx, v[0]); });
    auto defs = [&](const char* name, int n, void (*body)(sqlite3_context*, int, sqlite3_value**)) {
        sqlite3_create_function_v2(db, name, n, SQLITE_UTF8, details, body, nullptr, nullptr,
                                   nullptr);
    };
    for (int n : {1, 2, 3}) {
        defs("pg_get_indexdef", n, [](sqlite3_context* ctx, int count, sqlite3_value** v) {
            // With a column number above 0: that key column's name alone.
            if (count > 1 && sqlite3_value_int64(v[1]) > 0) {
                if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
                auto& columns = detailsOf(ctx).indexColumns;
                auto it = columns.find(sqlite3_value_int64(v[0]));
                auto k = static_cast<std::size_t>(sqlite3_value_int64(v[1]));
                if (it == columns.end() || k > it->second.size()) return sqlite3_result_null(ctx);
                return resultText(ctx, quoteIdent(it->second[k - 1]));
            }
            lookupFunction(ctx, detailsOf(ctx).indexDefinitions, v[0]);
        });
    }
    for (int n : {1, 2}) {
        defs("pg_get_constraintdef", n, [](sqlite3_context* ctx, int, sqlite3_value** v) {
            lookupFunction(ctx, detailsOf(ctx).constraintDefinitions, v[0]);
        });
        defs("pg_get_viewdef", n, [](sqlite3_context* ctx, int, sqlite3_value** v) {
            lookupFunction(ctx, detailsOf(ctx).viewDefinitions, v[0]);
        });
    }
    // A regclass value is shown as the relation's name and read from one.
    defs("regclass_out", 1, [](sqlite3_context* ctx, int, sqlite3_value** v) {
        if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
        auto& names = detailsOf(ctx).relationNames;
        auto it = names.find(sqlite3_value_int64(v[0]));
        if (it != names.end()) return resultText(ctx, quoteIdent(it->second));
        for (const auto& [name, oid] : catalogRelations)
            if (oid == sqlite3_value_int64(v[0])) return resultText(ctx, std::string(name));
        resultText(ctx, std::to_string(sqlite3_value_int64(v[0])));
    });
    defs("regclass_in", 1, [](sqlite3_context* ctx, int, sqlite3_value** v) {
        if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
        std::string name = argText(v[0]);
        if (!name.empty() &&
            std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); }))
            return sqlite3_result_int64(ctx, std::stoll(name));
        if (name.starts_with("public.")) name = name.substr(7);
        if (name.size() > 1 && name.front() == '"' && name.back() == '"')
            name = name.substr(1, name.size() - 2);
        else
            name = lower(name);
        if (name.starts_with("pg_catalog.")) name = name.substr(11);
        auto& oids = detailsOf(ctx).relationOids;
        auto it = oids.find(lower(name));
        if (it != oids.end()) return sqlite3_result_int64(ctx, it->second);
        if (auto oid = catalogRelationOid(lower(name))) return sqlite3_result_int64(ctx, oid);
        std::string message = "relation \"" + name + "\" does not exist";
        sqlite3_result_error(ctx, message.c_str(), -1);
    });
    defs("to_regclass", 1, [](sqlite3_context* ctx, int, sqlite3_value** v) {
        auto& oids = detailsOf(ctx).relationOids;
        auto it = oids.find(lower(argText(v[0])));
        if (it == oids.end()) return sqlite3_result_null(ctx);
        sqlite3_result_int64(ctx, it->second);
    });
    fn("regtype_out", 1, [](sqlite3_context* ctx, int, sqlite3_value** v) {
        if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
        resultText(ctx, CatalogMirror::formatType(sqlite3_value_int(v[0]), -1));
    });
    fn("regtype_in", 1, [](sqlite3_context* ctx, int, sqlite3_value** v) {
        std::int32_t oid = CatalogMirror::typeOidByName(lower(argText(v[0])));
        if (oid) return sqlite3_result_int64(ctx, oid);
        std::string message = "type \"" + argText(v[0]) + "\" does not exist";
        sqlite3_result_error(ctx, message.c_str(), -1);
    });
    fn("regnamespace_out", 1, [](sqlite3_context* ctx, int, sqlite3_value** v) {
        switch (sqlite3_value_int64(v[0])) {
        case catalogNamespace:
            return resultText(ctx, "pg_catalog");
        case publicNamespace:
            return resultText(ctx, "public");
        case informationSchemaNamespace:
            return resultText(ctx, "information_schema");
        default:
            return resultText(ctx, std::to_string(sqlite3_value_int64(v[0])));
        }
    });
    // PostgreSQL's regular expressions, close enough for the anchored name patterns
    // clients send: pg_regex(text, pattern, case_insensitive).
    fn("pg_regex", 3, [](sqlite3_context* ctx, int, sqlite3_value** v) {
        if (sqlite3_value_type(v[0]) == SQLITE_NULL || sqlite3_value_type(v[1]) == SQLITE_NULL)
            return sqlite3_result_null(ctx);
        try {
            auto re = compiled(argText(v[1]), sqlite3_value_int(v[2]) != 0);
            sqlite3_result_int(ctx, std::regex_search(argText(v[0]), *re) ? 1 : 0);
        } catch (const std::regex_error&) {
            std::string message = "invalid regular expression: " + argText(v[1]);
            sqlite3_result_error(ctx, message.c_str(), -1);
        }
    });
    // Arrays in their text form: element by subscript, membership, length, joining.
    fn("pg_array_get", 2, [](sqlite3_context* ctx, int, sqlite3_value** v) {
        arrayElement(ctx, v, /*fromLowerBound=*/true);
    });
    fn("pg_array_contains", 2, [](sqlite3_context* ctx, int, sqlite3_value** v) {
        if (sqlite3_value_type(v[0]) == SQLITE_NULL || sqlite3_value_type(v[1]) == SQLITE_NULL)
            return sqlite3_result_null(ctx);
        bool vector = false;
        auto items = arrayItems(argText(v[0]), vector);
        std::string wanted = argText(v[1]);
        sqlite3_result_int(ctx, std::find(items.begin(), items.end(), wanted) != items.end());
    });
    fn("array_length", 2, [](sqlite3_context* ctx, int, sqlite3_value** v) {
        if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
        bool vector = false;
        auto items = arrayItems(argText(v[0]), vector);
        if (items.empty()) return sqlite3_result_null(ctx);
        sqlite3_result_int64(ctx, static_cast<std::int64_t>(items.size()));
    });
    fn("array_upper", 2, [](sqlite3_context* ctx, int, sqlite3_value** v) {
        if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
        bool vector = false;
        auto items = arrayItems(argText(v[0]), vector);
        if (items.empty()) return sqlite3_result_null(ctx);
        sqlite3_result_int64(ctx, static_cast<std::int64_t>(items.size()) - (vector ? 1 : 0));
    });
    fn("array_to_string", 2, [](sqlite3_context* ctx, int, sqlite3_value** v) {
        if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
        bool vector = false;
        auto items = arrayItems(argText(v[0]), vector);
        std::string out, sep = argText(v[1]);
        for (std::size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
        resultText(ctx, out);
    });
    // pg_array(a, b, ...) builds an array's text form.
    sqlite3_create_function_v2(
        db, "pg_array", -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
        [](sqlite3_context* ctx, int n, sqlite3_value** v) {
            std::string out = "{";
            for (int i = 0; i < n; ++i) {
                if (i) out += ',';
                out += sqlite3_value_type(v[i]) == SQLITE_NULL ? "NULL" : argText(v[i]);
            }
            resultText(ctx, out + "}");
        },
        nullptr, nullptr, nullptr);
    // The set-returning functions run as json_each over these: an array's elements, and a
    // series of integers, as JSON arrays.
    fn("pg_array_json", 1, [](sqlite3_context* ctx, int, sqlite3_value** v) {
        if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
        bool vector = false;
        nlohmann::json out = nlohmann::json::array();
        for (const auto& item : arrayItems(argText(v[0]), vector)) {
            char* end = nullptr;
            long long n = std::strtoll(item.c_str(), &end, 10);
            if (item == "NULL")
                out.push_back(nullptr);
            else if (!item.empty() && end && *end == '\0' && std::to_string(n) == item)
                out.push_back(n);
            else
                out.push_back(item);
        }
        resultText(ctx, out.dump());
    });
    // The element at a 1-based position, whatever the array's lower bound.
    fn("pg_array_at", 2, [](sqlite3_context* ctx, int, sqlite3_value** v) {
        arrayElement(ctx, v, /*fromLowerBound=*/false);
    });
    fn("pg_array_lower", 1, [](sqlite3_context* ctx, int, sqlite3_value** v) {
        if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
        bool vector = false;
        arrayItems(argText(v[0]), vector);
        sqlite3_result_int(ctx, vector ? 0 : 1);
    });
    for (int n : {2, 3})
        fn("pg_series_json", n, [](sqlite3_context* ctx, int count, sqlite3_value** v) {
            for (int k = 0; k < count; ++k)
                if (sqlite3_value_type(v[k]) == SQLITE_NULL) return sqlite3_result_null(ctx);
            std::int64_t from = sqlite3_value_int64(v[0]), to = sqlite3_value_int64(v[1]);
            std::int64_t step = count > 2 ? sqlite3_value_int64(v[2]) : 1;
            if (step == 0) return sqlite3_result_error(ctx, "step size cannot equal zero", -1);
            // A catalog series is short; a long one would only fill memory.
            constexpr std::int64_t most = 1000000;
            std::string out = "[";
            std::int64_t produced = 0;
            for (std::int64_t x = from; step > 0 ? x <= to : x >= to; x += step) {
                if (++produced > most)
                    return sqlite3_result_error(ctx, "generate_series: too many rows", -1);
                out += (out.size() > 1 ? "," : "") + std::to_string(x);
            }
            resultText(ctx, out + "]");
        });
    // pg_ordered_agg(value, separator, key, descending, ...): array_agg and string_agg with
    // ORDER BY. With a NULL separator the result is an array's text form.
    sqlite3_create_function_v2(db, "pg_ordered_agg", -1, SQLITE_UTF8, nullptr, nullptr,
                               orderedAggStep, orderedAggFinal, nullptr);
    fn("quote_ident", 1, [](sqlite3_context* ctx, int, sqlite3_value** v) {
        resultText(ctx, quoteIdent(argText(v[0])));
    });
}

} // namespace

CatalogMirror::PgType CatalogMirror::pgTypeOf(const std::string& declaredType) {
    std::string upper = text::toUpperASCII(declaredType);
    std::string base = upper;
    std::vector<int> args;
    if (auto paren = upper.find('('); paren != std::string::npos) {
        base = upper.substr(0, paren);
        std::string inside = upper.substr(paren + 1);
        std::size_t pos = 0;
        while (pos < inside.size()) {
            while (pos < inside.size() && !std::isdigit(static_cast<unsigned char>(inside[pos])))
                ++pos;
            if (pos >= inside.size()) break;
            args.push_back(std::atoi(inside.c_str() + pos));
            while (pos < inside.size() && std::isdigit(static_cast<unsigned char>(inside[pos])))
                ++pos;
        }
    }
    while (!base.empty() && base.back() == ' ') base.pop_back();
    if (base.empty()) return {PGTypeOID::text, -1};
    auto has = [&](const char* word) { return base.find(word) != std::string::npos; };
    if (has("VARCHAR") || has("CHARACTER VARYING") || has("VARYING CHARACTER"))
        return {PGTypeOID::varchar, args.empty() ? -1 : args[0] + 4};
    if ((base == "CHAR" || base == "CHARACTER" || base == "NCHAR") && !args.empty())
        return {PGTypeOID::bpchar, args[0] + 4};
    if (base == "SMALLINT" || base == "INT2") return {PGTypeOID::int2, -1};
    if (base == "NUMERIC" || base == "DECIMAL") {
        if (args.empty()) return {PGTypeOID::numeric, -1};
        int scale = args.size() > 1 ? args[1] : 0;
        return {PGTypeOID::numeric, ((args[0] << 16) | scale) + 4};
    }
    if (base == "TIMESTAMPTZ" || has("WITH TIME ZONE")) return {PGTypeOID::timestamptz, -1};
    if (base == "UUID") return {PGTypeOID::uuid, -1};
    if (base == "JSON") return {PGTypeOID::json, -1};
    if (base == "JSONB") return {PGTypeOID::jsonb, -1};
    if (base == "TIME") return {PGTypeOID::time, -1};
    return {SchemaTranslator::sqliteTypeToOID(declaredType), -1};
}

std::string CatalogMirror::formatType(std::int32_t oid, std::int32_t typmod) {
    auto withLength = [&](const char* name) {
        std::string s = name;
        if (typmod >= 4) s += "(" + std::to_string(typmod - 4) + ")";
        return s;
    };
    switch (oid) {
    case PGTypeOID::boolean:
        return "boolean";
    case PGTypeOID::character:
        return "\"char\"";
    case PGTypeOID::int8:
        return "bigint";
    case PGTypeOID::int2:
        return "smallint";
    case PGTypeOID::int4:
        return "integer";
    case PGTypeOID::float4:
        return "real";
    case PGTypeOID::float8:
        return "double precision";
    case PGTypeOID::bpchar:
        return typmod >= 4 ? withLength("character") : "bpchar";
    case PGTypeOID::varchar:
        return withLength("character varying");
    case PGTypeOID::time:
        return "time without time zone";
    case PGTypeOID::timestamp:
        return "timestamp without time zone";
    case PGTypeOID::timestamptz:
        return "timestamp with time zone";
    case PGTypeOID::numeric:
        if (typmod >= 4) {
            int p = ((typmod - 4) >> 16) & 0xffff, s = (typmod - 4) & 0xffff;
            return "numeric(" + std::to_string(p) + "," + std::to_string(s) + ")";
        }
        return "numeric";
    case 1005:
        return "smallint[]";
    case 1007:
        return "integer[]";
    case 1009:
        return "text[]";
    case 1015:
        return "character varying[]";
    case 1016:
        return "bigint[]";
    }
    for (const auto& t : pgcatalog::builtinTypes) {
        if (t.oid != oid) continue;
        std::string name = t.name;
        if (!name.empty() && name[0] == '_') {
            for (const auto& e : pgcatalog::builtinTypes)
                if (e.oid == t.elem) return formatType(e.oid, typmod) + "[]";
        }
        return name;
    }
    return "???";
}

bool CatalogMirror::isBooleanCatalogColumn(const std::string& name) {
    // Read once from the catalog's own definitions: "NAME bool integer".
    static const std::set<std::string, std::less<>> names = [] {
        std::set<std::string, std::less<>> found;
        for (const char* ddl : {catalogTables, informationSchemaTables}) {
            std::string_view text = ddl;
            for (std::size_t at = text.find(" bool integer"); at != std::string_view::npos;
                 at = text.find(" bool integer", at + 1)) {
                std::size_t begin = at;
                while (begin > 0 && (std::isalnum(static_cast<unsigned char>(text[begin - 1])) ||
                                     text[begin - 1] == '_'))
                    --begin;
                found.emplace(text.substr(begin, at - begin));
            }
        }
        return found;
    }();
    return names.contains(lower(name));
}

std::int32_t CatalogMirror::typeOidByName(const std::string& rawName) {
    static const std::map<std::string, std::int32_t> aliases = {
        {"integer", PGTypeOID::int4},
        {"int", PGTypeOID::int4},
        {"smallint", PGTypeOID::int2},
        {"bigint", PGTypeOID::int8},
        {"boolean", PGTypeOID::boolean},
        {"real", PGTypeOID::float4},
        {"float", PGTypeOID::float8},
        {"double precision", PGTypeOID::float8},
        {"character varying", PGTypeOID::varchar},
        {"character", PGTypeOID::bpchar},
        {"decimal", PGTypeOID::numeric},
        {"timestamp without time zone", PGTypeOID::timestamp},
        {"timestamp with time zone", PGTypeOID::timestamptz},
        {"time without time zone", PGTypeOID::time},
        {"sql_identifier", PGTypeOID::name},
        {"character_data", PGTypeOID::varchar},
        {"cardinal_number", PGTypeOID::int4},
        {"yes_or_no", PGTypeOID::varchar},
    };
    std::string name = rawName;
    if (name.starts_with("pg_catalog.")) name = name.substr(11);
    if (name.size() > 2 && name.front() == '"' && name.back() == '"')
        name = name.substr(1, name.size() - 2);
    if (auto it = aliases.find(name); it != aliases.end()) return it->second;
    for (const auto& t : pgcatalog::builtinTypes)
        if (name == t.name) return t.oid;
    return 0;
}

CatalogMirror::CatalogMirror(Backend& backend) {
    if (sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw Error("Cannot open the catalog database");
    }
    // A double-quoted name that is no column must be an error, not a string.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
    registerFunctions(db_, &details_);
    // PostgreSQL's LIKE tells upper from lower case; ILIKE is translated to lower() on both sides.
    exec("PRAGMA case_sensitive_like = ON");
    exec("ATTACH DATABASE ':memory:' AS information_schema");
    exec(catalogTables);
    exec(informationSchemaTables);
    build(backend);
}

CatalogMirror::~CatalogMirror() {
    sqlite3_close(db_);
}

void CatalogMirror::exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message ? message : "unknown error";
        sqlite3_free(message);
        throw Error("Catalog database: " + text);
    }
}

namespace {

// Binds and runs one INSERT per row.
class Inserter {
public:
    Inserter(sqlite3* db, const std::string& table, int columns) : db_(db) {
        std::string sql = "INSERT INTO " + table + " VALUES (";
        for (int i = 0; i < columns; ++i) sql += i ? ",?" : "?";
        sql += ")";
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK)
            throw Error(std::string("Catalog database: ") + sqlite3_errmsg(db));
    }
    ~Inserter() { sqlite3_finalize(stmt_); }
    using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;
    void row(const std::vector<Value>& values) {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        for (std::size_t i = 0; i < values.size(); ++i) {
            int at = static_cast<int>(i + 1);
            std::visit(
                [&](const auto& v) {
                    using T = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<T, std::int64_t>)
                        sqlite3_bind_int64(stmt_, at, v);
                    else if constexpr (std::is_same_v<T, double>)
                        sqlite3_bind_double(stmt_, at, v);
                    else if constexpr (std::is_same_v<T, std::string>)
                        sqlite3_bind_text(stmt_, at, v.c_str(), static_cast<int>(v.size()),
                                          SQLITE_TRANSIENT);
                    else
                        sqlite3_bind_null(stmt_, at);
                },
                values[i]);
        }
        if (sqlite3_step(stmt_) != SQLITE_DONE)
            throw Error(std::string("Catalog database: ") + sqlite3_errmsg(db_));
    }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

using V = Inserter::Value;
V s(const std::string& text) {
    return V{text};
}
V i(std::int64_t n) {
    return V{n};
}
const V null{nullptr};

struct Column {
    std::int64_t cid;
    std::string name, type;
    bool notNull;
    Cell defaultValue;
    std::int64_t pk;
    std::int64_t hidden;
};
struct IndexInfo {
    std::string name, table, origin;
    bool unique = false, partial = false;
    std::vector<std::string> columns;
    std::int64_t oid = 0;
};
struct ForeignKey {
    std::int64_t id;
    std::string table, target, onUpdate, onDelete;
    std::vector<std::string> from, to;
    std::int64_t oid = 0;
};
struct Relation {
    std::string name, kind, sql;
    std::int64_t oid = 0;
    std::vector<Column> columns;
};

std::vector<Row> rowsOf(Backend& backend, const std::string& sql) {
    auto result = backend.execute(sql);
    return result ? result->rows : std::vector<Row>{};
}

} // namespace

void CatalogMirror::build(Backend& backend) {
    auto version = rowsOf(backend, "PRAGMA schema_version");
    schemaVersion_ = version.empty() || version[0].empty() ? 0 : intOf(version[0][0]);

    std::vector<Relation> relations;
    for (const auto& row :
         rowsOf(backend, "SELECT type, name, sql FROM sqlite_master WHERE type IN "
                         "('table','view') AND name NOT LIKE 'sqlite\\_%' "
                         "ESCAPE '\\' ORDER BY name")) {
        if (row.size() < 3) continue;
        relations.push_back(
            {textOf(row[1]), textOf(row[0]) == "view" ? "v" : "r", textOf(row[2]), 0, {}});
    }
    std::map<std::string, Relation*> byName;
    std::int64_t next = firstObjectOid;
    for (auto& r : relations) {
        r.oid = next++;
        byName[lower(r.name)] = &r;
    }
    for (const auto& row :
         rowsOf(backend, "SELECT m.name, p.cid, p.name, p.type, p.\"notnull\", p.dflt_value, p.pk, "
                         "p.hidden FROM sqlite_master m JOIN pragma_table_xinfo(m.name) p WHERE "
                         "m.type IN ('table','view') ORDER BY m.name, p.cid")) {
        if (row.size() < 8) continue;
        auto it = byName.find(lower(textOf(row[0])));
        if (it == byName.end()) continue;
        it->second->columns.push_back({intOf(row[1]), textOf(row[2]), textOf(row[3]),
                                       intOf(row[4]) != 0, row[5], intOf(row[6]), intOf(row[7])});
    }
    std::map<std::string, IndexInfo> indexes;
    for (const auto& row :
         rowsOf(backend, "SELECT m.name, il.name, il.\"unique\", il.origin, il.partial, ii.seqno, "
                         "ii.name FROM sqlite_master m JOIN pragma_index_list(m.name) il JOIN "
                         "pragma_index_info(il.name) ii WHERE m.type = 'table' ORDER BY il.name, "
                         "ii.seqno")) {
        if (row.size() < 7) continue;
        auto& index = indexes[textOf(row[1])];
        index.name = textOf(row[1]);
        index.table = textOf(row[0]);
        index.unique = intOf(row[2]) != 0;
        index.origin = textOf(row[3]);
        index.partial = intOf(row[4]) != 0;
        index.columns.push_back(textOf(row[6]));
    }
    std::vector<ForeignKey> foreignKeys;
    for (const auto& row : rowsOf(
             backend, "SELECT m.name, f.id, f.seq, f.\"table\", f.\"from\", f.\"to\", f.on_update, "
                      "f.on_delete FROM sqlite_master m JOIN pragma_foreign_key_list(m.name) f "
                      "WHERE m.type = 'table' ORDER BY m.name, f.id, f.seq")) {
        if (row.size() < 8) continue;
        std::string table = textOf(row[0]);
        std::int64_t id = intOf(row[1]);
        if (foreignKeys.empty() || foreignKeys.back().table != table || foreignKeys.back().id != id)
            foreignKeys.push_back(
                {id, table, textOf(row[3]), textOf(row[6]), textOf(row[7]), {}, {}});
        foreignKeys.back().from.push_back(textOf(row[4]));
        foreignKeys.back().to.push_back(row[5] ? textOf(row[5]) : "");
    }

    // Primary keys SQLite keeps in the rowid (INTEGER PRIMARY KEY) have no index of their
    // own; PostgreSQL would show one, named <table>_pkey.
    for (auto& r : relations) {
        if (r.kind != "r") continue;
        std::vector<std::pair<std::int64_t, std::string>> pk;
        for (const auto& c : r.columns)
            if (c.pk > 0) pk.push_back({c.pk, c.name});
        if (pk.empty()) continue;
        std::sort(pk.begin(), pk.end());
        bool hasIndex = false;
        for (auto& [name, index] : indexes)
            if (index.table == r.name && index.origin == "pk") hasIndex = true;
        if (hasIndex) continue;
        IndexInfo index{r.name + "_pkey", r.name, "pk", true, false, {}};
        for (auto& [_, name] : pk) index.columns.push_back(name);
        indexes[index.name] = index;
    }
    for (auto& [name, index] : indexes) {
        // SQLite's own names for constraint indexes read as PostgreSQL's would.
        if (name.starts_with("sqlite_autoindex_"))
            index.name = index.origin == "pk" ? index.table + "_pkey"
                                              : index.table + "_" + index.columns.front() + "_key";
    }
    std::vector<IndexInfo*> orderedIndexes;
    for (auto& [_, index] : indexes) orderedIndexes.push_back(&index);
    std::sort(orderedIndexes.begin(), orderedIndexes.end(),
              [](auto* a, auto* b) { return a->name < b->name; });
    for (auto* index : orderedIndexes) index->oid = next++;
    for (auto& fk : foreignKeys) fk.oid = next++;

    auto attnum = [&](const Relation& r, const std::string& column) -> std::int64_t {
        std::int64_t n = 0;
        for (const auto& c : r.columns) {
            ++n;
            if (lower(c.name) == lower(column)) return n;
        }
        return 0;
    };
    auto pkColumnsOf = [&](const Relation& r) {
        std::vector<std::pair<std::int64_t, std::string>> pk;
        for (const auto& c : r.columns)
            if (c.pk > 0) pk.push_back({c.pk, c.name});
        std::sort(pk.begin(), pk.end());
        std::vector<std::string> names;
        for (auto& p : pk) names.push_back(p.second);
        return names;
    };

    exec("BEGIN");
    Inserter ns(db_, "pg_namespace", 4);
    ns.row({i(catalogNamespace), s("pg_catalog"), i(ownerOid), null});
    ns.row({i(publicNamespace), s("public"), i(ownerOid), null});
    ns.row({i(informationSchemaNamespace), s("information_schema"), i(ownerOid), null});

    Inserter types(db_, "pg_type", 32);
    for (const auto& t : pgcatalog::builtinTypes)
        types.row({i(t.oid),
                   s(t.name),
                   i(catalogNamespace),
                   i(ownerOid),
                   i(t.len),
                   i(t.byval),
                   s(std::string(1, t.type)),
                   s(std::string(1, t.category)),
                   i(t.preferred),
                   i(1),
                   s(std::string(1, t.delim)),
                   i(0),
                   s("-"),
                   i(t.elem),
                   i(t.array),
                   s(t.input),
                   s(t.output),
                   s(t.receive),
                   s(t.send),
                   s("-"),
                   s("-"),
                   s("-"),
                   s(std::string(1, t.align)),
                   s(std::string(1, t.storage)),
                   i(0),
                   i(0),
                   i(-1),
                   i(0),
                   i(t.collation),
                   null,
                   null,
                   null});

    Inserter classes(db_, "pg_class", 33);
    Inserter attributes(db_, "pg_attribute", 26);
    Inserter attrdefs(db_, "pg_attrdef", 4);
    Inserter tables(db_, "information_schema.tables", 12);
    Inserter columns(db_, "information_schema.columns", 44);
    Inserter views(db_, "information_schema.views", 10);
    std::int64_t attrdefOid = 1;
    for (const auto& r : relations) {
        bool hasIndex = false;
        for (auto* index : orderedIndexes)
            if (index->table == r.name) hasIndex = true;
        // PostgreSQL keeps foreign keys with triggers on both tables; psql lists them only then.
        bool hasTriggers = false;
        for (const auto& fk : foreignKeys)
            if (lower(fk.table) == lower(r.name) || lower(fk.target) == lower(r.name))
                hasTriggers = true;
        std::int64_t natts = static_cast<std::int64_t>(r.columns.size());
        classes.row({i(r.oid),
                     s(r.name),
                     i(publicNamespace),
                     i(0),
                     i(0),
                     i(ownerOid),
                     i(r.kind == "r" ? 2 : 0),
                     i(r.oid),
                     i(0),
                     i(0),
                     i(-1),
                     i(0),
                     i(0),
                     i(hasIndex),
                     i(0),
                     s("p"),
                     s(r.kind),
                     i(natts),
                     i(0),
                     i(r.kind == "v"),
                     i(hasTriggers),
                     i(0),
                     i(0),
                     i(0),
                     i(1),
                     s(r.kind == "r" ? "d" : "n"),
                     i(0),
                     i(0),
                     s("0"),
                     s("0"),
                     null,
                     null,
                     null});
        details_.relationNames[r.oid] = r.name;
        details_.relationOids[lower(r.name)] = r.oid;
        if (r.kind == "v") {
            std::string def = r.sql;
            auto as = text::toUpperASCII(def).find(" AS ");
            details_.viewDefinitions[r.oid] =
                as == std::string::npos ? def : " " + def.substr(as + 4);
            views.row({s(databaseName), s("public"), s(r.name), s(details_.viewDefinitions[r.oid]),
                       s("NONE"), s("NO"), s("NO"), s("NO"), s("NO"), s("NO")});
        }
        tables.row({s(databaseName), s("public"), s(r.name),
                    s(r.kind == "r" ? "BASE TABLE" : "VIEW"), null, null, null, null, null,
                    s(r.kind == "r" ? "YES" : "NO"), s("NO"), null});
        auto pk = pkColumnsOf(r);
        std::int64_t n = 0;
        for (const auto& c : r.columns) {
            ++n;
            PgType type = pgTypeOf(c.type);
            bool notNull = c.notNull || std::find(pk.begin(), pk.end(), c.name) != pk.end();
            bool hasDefault = c.defaultValue.has_value();
            columnTypes_[lower(r.name)][lower(c.name)] = type;
            userColumns_[lower(r.name)].push_back({c.name, c.type, type});
            std::int64_t len = 0;
            bool byval = false;
            std::string align = "i", storage = "x";
            for (const auto& t : pgcatalog::builtinTypes)
                if (t.oid == type.oid) {
                    len = t.len;
                    byval = t.byval;
                    align = std::string(1, t.align);
                    storage = std::string(1, t.storage);
                }
            attributes.row({i(r.oid),       s(c.name),
                            i(type.oid),    i(-1),
                            i(len),         i(n),
                            i(0),           i(-1),
                            i(type.typmod), i(byval),
                            s(align),       s(storage),
                            s(""),          i(notNull),
                            i(hasDefault),  i(0),
                            s(""),          s(c.hidden == 2 || c.hidden == 3 ? "s" : ""),
                            i(0),           i(1),
                            i(0),           i(type.oid == 25 || type.oid == 1043 ? 100 : 0),
                            null,           null,
                            null,           null});
            if (hasDefault)
                attrdefs.row({i(attrdefOid++), i(r.oid), i(n), s(textOf(c.defaultValue))});
            std::string dataType = formatType(type.oid, -1);
            std::string udt;
            for (const auto& t : pgcatalog::builtinTypes)
                if (t.oid == type.oid) udt = t.name;
            V charMax = type.oid == PGTypeOID::varchar || type.oid == PGTypeOID::bpchar
                            ? (type.typmod >= 4 ? i(type.typmod - 4) : null)
                            : null;
            V precision = null, radix = null, scale = null;
            if (type.oid == PGTypeOID::int4 || type.oid == PGTypeOID::int8 ||
                type.oid == PGTypeOID::int2) {
                precision = i(type.oid == PGTypeOID::int4   ? 32
                              : type.oid == PGTypeOID::int8 ? 64
                                                            : 16);
                radix = i(2);
                scale = i(0);
            } else if (type.oid == PGTypeOID::float8 || type.oid == PGTypeOID::float4) {
                precision = i(type.oid == PGTypeOID::float8 ? 53 : 24);
                radix = i(2);
            } else if (type.oid == PGTypeOID::numeric) {
                radix = i(10);
                if (type.typmod >= 4) {
                    precision = i(((type.typmod - 4) >> 16) & 0xffff);
                    scale = i((type.typmod - 4) & 0xffff);
                }
            }
            V datetime = type.oid == PGTypeOID::timestamp || type.oid == PGTypeOID::timestamptz ||
                                 type.oid == PGTypeOID::time
                             ? i(6)
                         : type.oid == PGTypeOID::date ? i(0)
                                                       : null;
            columns.row({s(databaseName),
                         s("public"),
                         s(r.name),
                         s(c.name),
                         i(n),
                         hasDefault ? s(textOf(c.defaultValue)) : null,
                         s(notNull ? "NO" : "YES"),
                         s(dataType),
                         charMax,
                         type.oid == PGTypeOID::text || type.oid == PGTypeOID::varchar ||
                                 type.oid == PGTypeOID::bpchar
                             ? i(1073741824)
                             : null,
                         precision,
                         radix,
                         scale,
                         datetime,
                         null,
                         null,
                         null,
                         null,
                         null,
                         null,
                         null,
                         null,
                         null,
                         null,
                         null,
                         s(databaseName),
                         s("pg_catalog"),
                         s(udt),
                         null,
                         null,
                         null,
                         null,
                         s(std::to_string(n)),
                         s("NO"),
                         s("NO"),
                         null,
                         null,
                         null,
                         null,
                         null,
                         s("NO"),
                         s("NEVER"),
                         null,
                         s(r.kind == "r" ? "YES" : "NO")});
        }
    }

    Inserter pgIndex(db_, "pg_index", 21);
    Inserter constraints(db_, "pg_constraint", 26);
    Inserter tableConstraints(db_, "information_schema.table_constraints", 11);
    Inserter keyUsage(db_, "information_schema.key_column_usage", 9);
    Inserter referential(db_, "information_schema.referential_constraints", 9);
    std::map<std::string, std::string> uniqueConstraintOf; // table.col,col -> constraint name
    for (auto* index : orderedIndexes) {
        auto it = byName.find(lower(index->table));
        if (it == byName.end()) continue;
        const Relation& r = *it->second;
        std::vector<std::int64_t> keys;
        std::string quotedColumns;
        for (const auto& c : index->columns) {
            keys.push_back(attnum(r, c));
            quotedColumns += (quotedColumns.empty() ? "" : ", ") + quoteIdent(c);
        }
        std::int64_t nkeys = static_cast<std::int64_t>(keys.size());
        classes.row({i(index->oid), s(index->name), i(publicNamespace),
                     i(0),          i(0),           i(ownerOid),
                     i(403),        i(index->oid),  i(0),
                     i(1),          i(0),           i(0),
                     i(0),          i(0),           i(0),
                     s("p"),        s("i"),         i(nkeys),
                     i(0),          i(0),           i(0),
                     i(0),          i(0),           i(0),
                     i(1),          s("n"),         i(0),
                     i(0),          s("0"),         s("0"),
                     null,          null,           null});
        details_.relationNames[index->oid] = index->name;
        details_.relationOids[lower(index->name)] = index->oid;
        bool primary = index->origin == "pk";
        std::string indexClass;
        for (std::int64_t k = 0; k < nkeys; ++k) indexClass += (k ? " " : "") + std::string("0");
        pgIndex.row({i(index->oid),
                     i(r.oid),
                     i(nkeys),
                     i(nkeys),
                     i(index->unique),
                     i(0),
                     i(primary),
                     i(0),
                     i(1),
                     i(0),
                     i(1),
                     i(0),
                     i(1),
                     i(1),
                     i(0),
                     s(arrayText(keys, 0, ' ', 0)),
                     s(indexClass),
                     s(indexClass),
                     s(indexClass),
                     null,
                     null});
        details_.indexColumns[index->oid] = index->columns;
        details_.indexDefinitions[index->oid] =
            std::string("CREATE ") + (index->unique ? "UNIQUE " : "") + "INDEX " +
            quoteIdent(index->name) + " ON public." + quoteIdent(r.name) + " USING btree (" +
            quotedColumns + ")";
        if (index->origin == "pk" || index->origin == "u") {
            std::string type = primary ? "PRIMARY KEY" : "UNIQUE";
            constraints.row({i(index->oid + 100000),
                             s(index->name),
                             i(publicNamespace),
                             s(primary ? "p" : "u"),
                             i(0),
                             i(0),
                             i(1),
                             i(r.oid),
                             i(0),
                             i(index->oid),
                             i(0),
                             i(0),
                             s(" "),
                             s(" "),
                             s(" "),
                             i(1),
                             i(0),
                             i(1),
                             s(arrayText(keys)),
                             null,
                             null,
                             null,
                             null,
                             null,
                             null,
                             null});
            details_.constraintDefinitions[index->oid + 100000] = type + " (" + quotedColumns + ")";
            tableConstraints.row({s(databaseName), s("public"), s(index->name), s(databaseName),
                                  s("public"), s(r.name), s(type), s("NO"), s("NO"), s("YES"),
                                  primary ? null : s("YES")});
            std::int64_t position = 0;
            for (const auto& c : index->columns)
                keyUsage.row({s(databaseName), s("public"), s(index->name), s(databaseName),
                              s("public"), s(r.name), s(c), i(++position), null});
            std::string key = lower(r.name) + ".";
            for (const auto& c : index->columns) key += lower(c) + ",";
            uniqueConstraintOf[key] = index->name;
        }
    }
    for (const auto& fk : foreignKeys) {
        auto from = byName.find(lower(fk.table));
        if (from == byName.end()) continue;
        const Relation& r = *from->second;
        auto to = byName.find(lower(fk.target));
        std::int64_t targetOid = to == byName.end() ? 0 : to->second->oid;
        std::vector<std::string> targetColumns = fk.to;
        if (to != byName.end() && (targetColumns.empty() || targetColumns.front().empty()))
            targetColumns = pkColumnsOf(*to->second);
        std::string name = fk.table + "_" + fk.from.front() + "_fkey";
        std::vector<std::int64_t> keys, fkeys;
        std::string fromList, toList;
        for (const auto& c : fk.from) {
            keys.push_back(attnum(r, c));
            fromList += (fromList.empty() ? "" : ", ") + quoteIdent(c);
        }
        for (const auto& c : targetColumns) {
            fkeys.push_back(to == byName.end() ? 0 : attnum(*to->second, c));
            toList += (toList.empty() ? "" : ", ") + quoteIdent(c);
        }
        std::string update = referentialAction(fk.onUpdate), del = referentialAction(fk.onDelete);
        // The referenced key's unique index, which drivers join to name the key.
        std::string key = lower(fk.target) + ".";
        for (const auto& c : targetColumns) key += lower(c) + ",";
        auto unique = uniqueConstraintOf.find(key);
        std::int64_t keyIndex = 0;
        if (unique != uniqueConstraintOf.end())
            if (auto it = details_.relationOids.find(lower(unique->second));
                it != details_.relationOids.end())
                keyIndex = it->second;
        constraints.row({i(fk.oid),
                         s(name),
                         i(publicNamespace),
                         s("f"),
                         i(0),
                         i(0),
                         i(1),
                         i(r.oid),
                         i(0),
                         i(keyIndex),
                         i(0),
                         i(targetOid),
                         s(update),
                         s(del),
                         s("s"),
                         i(1),
                         i(0),
                         i(1),
                         s(arrayText(keys)),
                         s(arrayText(fkeys)),
                         null,
                         null,
                         null,
                         null,
                         null,
                         null});
        std::string def = "FOREIGN KEY (" + fromList + ") REFERENCES " + quoteIdent(fk.target) +
                          "(" + toList + ")";
        if (update != "a") def += " ON UPDATE " + actionRule(update);
        if (del != "a") def += " ON DELETE " + actionRule(del);
        details_.constraintDefinitions[fk.oid] = def;
        tableConstraints.row({s(databaseName), s("public"), s(name), s(databaseName), s("public"),
                              s(r.name), s("FOREIGN KEY"), s("NO"), s("NO"), s("YES"), null});
        std::int64_t position = 0;
        for (std::size_t k = 0; k < fk.from.size(); ++k) {
            ++position;
            keyUsage.row({s(databaseName), s("public"), s(name), s(databaseName), s("public"),
                          s(r.name), s(fk.from[k]), i(position), i(position)});
        }
        referential.row({s(databaseName), s("public"), s(name), s(databaseName), s("public"),
                         unique == uniqueConstraintOf.end() ? null : s(unique->second), s("NONE"),
                         s(actionRule(update)), s(actionRule(del))});
    }
    for (const auto& r : relations) {
        auto pk = pkColumnsOf(r);
        for (const auto& c : r.columns)
            if (r.kind == "r" &&
                (c.notNull || std::find(pk.begin(), pk.end(), c.name) != pk.end())) {
                // PostgreSQL lists NOT NULL as a CHECK constraint here.
                std::string name = "2200_" + std::to_string(r.oid) + "_" +
                                   std::to_string(attnum(r, c.name)) + "_not_null";
                tableConstraints.row({s(databaseName), s("public"), s(name), s(databaseName),
                                      s("public"), s(r.name), s("CHECK"), s("NO"), s("NO"),
                                      s("YES"), null});
            }
    }

    exec("INSERT INTO information_schema.schemata VALUES "
         "('sqlite','pg_catalog','sqlite',NULL,NULL,NULL,NULL),"
         "('sqlite','public','sqlite',NULL,NULL,NULL,NULL),"
         "('sqlite','information_schema','sqlite',NULL,NULL,NULL,NULL)");
    exec("INSERT INTO pg_database VALUES (16384,'sqlite',10,6,'c',0,1,-1,'0','0',1663,"
         "'en_US.UTF-8','en_US.UTF-8',NULL,NULL,NULL)");
    exec("INSERT INTO pg_roles VALUES ('sqlite',1,1,1,1,1,1,-1,'********',NULL,1,NULL,10)");
    exec("INSERT INTO pg_user VALUES ('sqlite',10,1,1,1,1,'********',NULL,NULL)");
    exec("INSERT INTO pg_am VALUES (2,'heap','heap_tableam_handler','t'),"
         "(403,'btree','bthandler','i'),(405,'hash','hashhandler','i')");
    exec("INSERT INTO pg_collation VALUES (100,'default',11,10,'d',1,-1,NULL,NULL,NULL,NULL),"
         "(950,'C',11,10,'c',1,-1,'C','C',NULL,NULL),"
         "(951,'POSIX',11,10,'c',1,-1,'POSIX','POSIX',NULL,NULL)");
    exec("INSERT INTO pg_tablespace VALUES (1663,'pg_default',10,NULL,NULL),"
         "(1664,'pg_global',10,NULL,NULL)");
    exec("INSERT INTO pg_language VALUES (12,'internal',10,0,0,0,0,0,NULL),"
         "(13,'c',10,0,0,0,0,0,NULL),(14,'sql',10,0,1,0,0,0,NULL)");
    Inserter settings(db_, "pg_settings", 17);
    for (const auto& setting : serverSettings) {
        std::string name(setting.name), value(setting.value);
        settings.row({s(name), s(value), null, s(""), s(""), null, s("internal"), s("string"),
                      s("default"), null, null, null, s(value), s(value), null, null, i(0)});
    }
    exec("COMMIT");
    logger().debug("Catalog built: %d relations, %d indexes, %d foreign keys",
                   static_cast<int>(relations.size()), static_cast<int>(orderedIndexes.size()),
                   static_cast<int>(foreignKeys.size()));
}

std::optional<CatalogMirror::PgType> CatalogMirror::columnType(const std::string& table,
                                                               const std::string& column) const {
    auto t = columnTypes_.find(lower(table));
    if (t == columnTypes_.end()) return std::nullopt;
    auto c = t->second.find(lower(column));
    if (c == t->second.end()) return std::nullopt;
    return c->second;
}

std::optional<std::vector<CatalogMirror::UserColumn>>
CatalogMirror::userColumns(const std::string& relation) const {
    auto found = userColumns_.find(lower(relation));
    if (found == userColumns_.end()) return std::nullopt;
    return found->second;
}

bool CatalogMirror::hasUserRelation(const std::string& name) const {
    return details_.relationOids.contains(lower(name)) && columnTypes_.contains(lower(name));
}

QueryResult CatalogMirror::run(const std::string& sql, const std::vector<std::int32_t>& types) {
    std::lock_guard lock(mutex_);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
        throw Error(sqlite3_errmsg(db_));
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(stmt, sqlite3_finalize);
    QueryResult result;
    int n = sqlite3_column_count(stmt);
    for (int c = 0; c < n; ++c) {
        std::int32_t oid = c < static_cast<int>(types.size()) ? types[c] : 0;
        if (!oid) {
            if (const char* decl = sqlite3_column_decltype(stmt, c)) {
                std::string word = lower(decl);
                word = word.substr(0, word.find(' '));
                if (!word.empty() && word[0] == '_') {
                    std::int32_t elem = typeOidByName(word.substr(1));
                    for (const auto& t : pgcatalog::builtinTypes)
                        if (t.oid == elem && elem) oid = t.array;
                } else {
                    oid = typeOidByName(word);
                }
                if (!oid) oid = 25;
            }
        }
        result.columns.push_back({sqlite3_column_name(stmt, c), oid, -1});
    }
    int rc;
    std::vector<bool> sawType(static_cast<std::size_t>(n), false);
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        Row row(static_cast<std::size_t>(n));
        for (int c = 0; c < n; ++c) {
            auto& column = result.columns[static_cast<std::size_t>(c)];
            Cell& cell = row[static_cast<std::size_t>(c)];
            switch (sqlite3_column_type(stmt, c)) {
            case SQLITE_NULL:
                break;
            case SQLITE_INTEGER: {
                std::int64_t v = sqlite3_column_int64(stmt, c);
                if (!column.typeOID && !sawType[c]) column.typeOID = 20;
                if (column.typeOID == 16)
                    cell.emplace(std::in_place_type<bool>, v != 0);
                else
                    cell.emplace(std::in_place_type<std::int64_t>, v);
                break;
            }
            case SQLITE_FLOAT:
                if (!column.typeOID && !sawType[c]) column.typeOID = 701;
                cell.emplace(std::in_place_type<double>, sqlite3_column_double(stmt, c));
                break;
            default: {
                if (!column.typeOID && !sawType[c]) column.typeOID = 25;
                auto* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
                cell.emplace(std::in_place_type<std::string>, t ? t : "");
                break;
            }
            }
            sawType[c] = true;
        }
        result.rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) throw Error(sqlite3_errmsg(db_));
    for (auto& column : result.columns)
        if (!column.typeOID) column.typeOID = 25;
    return result;
}

std::shared_ptr<CatalogMirror> catalogFor(Backend& backend) {
    static std::mutex mutex;
    // Keyed by the backend's instance, not its address: a new backend at a reused address
    // (another database with the same schema version) must not get the old mirror.
    static std::map<std::uint64_t, std::shared_ptr<CatalogMirror>> mirrors;
    std::int64_t version = 0;
    {
        auto rows = rowsOf(backend, "PRAGMA schema_version");
        version = rows.empty() || rows[0].empty() ? 0 : intOf(rows[0][0]);
    }
    {
        std::lock_guard lock(mutex);
        auto it = mirrors.find(backend.instanceId());
        if (it != mirrors.end() && it->second->schemaVersion() == version) return it->second;
    }
    auto mirror = std::make_shared<CatalogMirror>(backend);
    std::lock_guard lock(mutex);
    if (mirrors.size() > 64) mirrors.clear();
    mirrors[backend.instanceId()] = mirror;
    return mirror;
}

} // namespace quillhaven
