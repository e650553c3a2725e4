/*
 * Creates the tables of the statistics system and then fills in the first rows that the caller
 * hands over. The CREATE statements are a fixed batch built into the program, while the rows come
 * in as a second batch of the same type. Both go through runBatch to one Target, which stands
 * either for the live connection or for a plan, so a run and its check share this code. The tables
 * must come first, since the rows are inserted into them, and a failure in the first batch keeps
 * the second from starting.
 */
#include "database/product_tables.h"

namespace database {

// The batch is built on the first call and lives until the program ends, so callers may keep the
// reference. Because of IF NOT EXISTS, a table that is already there stays as it is: a column
// added to a statement here reaches new databases, but an existing table would need its own ALTER.
// No statement declares a foreign key, so none depends on another table being there first, and the
// server does not check that a company_id names a row of a_company.
const StatementBatch& productTables() {
  // The raw strings let the JSON defaults keep their quotes; to the server those defaults are
  // plain text. In utf8 an indexed varchar(255) takes up to 255 × 3 = 765 bytes, which fits
  // InnoDB's 767-byte limit for a key column in the older row formats; in utf8mb4 it would take
  // 1020. Numbering in a new a_company starts at 346. a_configs has company_id as its primary key,
  // so a company has at most one row there. The unique company_id of a_pbx_peers may be NULL, and
  // several NULL rows do not clash.
  static const StatementBatch tables =
      {
          {"a_comments",
           {R"sql(CREATE TABLE IF NOT EXISTS  `a_comments` (`id` int(11) NOT NULL AUTO_INCREMENT,`company_id` int(11) NOT NULL,`comment` varchar(255) NOT NULL,PRIMARY KEY (`id`)) ENGINE=InnoDB AUTO_INCREMENT=1 DEFAULT CHARSET=utf8)sql"}},
          {"a_company",
           {R"sql(CREATE TABLE IF NOT EXISTS  `a_company` (`id` int(11) NOT NULL AUTO_INCREMENT,`title` varchar(255) DEFAULT NULL COMMENT 'название',`description` text,`logo` mediumblob,`folder` varchar(255) DEFAULT NULL,`data_reg` timestamp NULL DEFAULT CURRENT_TIMESTAMP,`d_hash` varchar(255) DEFAULT NULL,`d_id` varchar(255) DEFAULT NULL,`audioTarget` varchar(255) DEFAULT '/some/path/to/files/',`queueExists` int(11) DEFAULT '1',`nomatterAmountOfSec` smallint(6) DEFAULT '0',`zabbix_hostid` varchar(100) DEFAULT NULL,`status_ats` tinyint(1) NOT NULL DEFAULT '0',`check_upgrade` tinyint(1) NOT NULL DEFAULT '1',`nomatterAmountOfSecGeneral` smallint(6) DEFAULT '3',`nomatterAmountOfSecQueue` smallint(6) DEFAULT '7',`timeRange` varchar(255) NOT NULL DEFAULT '{"week_from":"Mon","week_to":"Fri","rangestart":"9:00","rangeend":"18:00"}',PRIMARY KEY (`id`),UNIQUE KEY `d_id` (`d_id`)) ENGINE=InnoDB AUTO_INCREMENT=346 DEFAULT CHARSET=utf8 ROW_FORMAT=DYNAMIC)sql"}},
          {"a_configs",
           {R"sql(CREATE TABLE IF NOT EXISTS  `a_configs` (`company_id` int(11) NOT NULL,`pbx_host` varchar(50) DEFAULT NULL,`pbx_scheme` varchar(10) NOT NULL DEFAULT 'tcp://',`pbx_port` varchar(6) DEFAULT NULL,`pbx_username` varchar(50) DEFAULT NULL,`pbx_secret` varbinary(255) DEFAULT NULL,`pbx_connect_timeout` int(11) NOT NULL DEFAULT '30',`pbx_read_timeout` int(11) NOT NULL DEFAULT '30000',`pbx_tech` varchar(6) NOT NULL DEFAULT 'SIP',`pbx_context` varchar(255) DEFAULT NULL,`local_offline` tinyint(1) NOT NULL DEFAULT '0',`lt_gt` varchar(255) NOT NULL DEFAULT '{"lt":30,"ltgt1":30,"ltgt2":90,"gt":90}',`real_srcdst` tinyint(1) NOT NULL DEFAULT '0',`work_notwork_dates_times` varchar(255) NOT NULL DEFAULT '{"week_from":"Mon","week_to":"Fri","rangestart":"9:00","rangeend":"18:00"}',`intnum_chars` varchar(50) NOT NULL DEFAULT '["3"]' COMMENT 'количество символов внутреннего номера',`number_appearance` tinyint(1) NOT NULL DEFAULT '0' COMMENT '0 - отображаем номер, 1 - легенду',`gmt` varchar(50) NOT NULL DEFAULT 'Europe/Moscow' COMMENT 'GMT',`access_to_missed_calls_for_all_intnums` TINYINT NOT NULL DEFAULT 0,PRIMARY KEY (`company_id`)) ENGINE=InnoDB DEFAULT CHARSET=utf8)sql"}},
          {"a_groups", {R"sql(CREATE TABLE IF NOT EXISTS  `a_groups` (`id` int(11) NOT NULL AUTO_INCREMENT,`company_id` int(11) DEFAULT NULL,`group_name` varchar(255) NOT NULL,`members` text NOT NULL,PRIMARY KEY (`id`),KEY `company_id` (`company_id`,`group_name`),KEY `group_name` (`group_name`),KEY `group_name_2` (`group_name`)) ENGINE=InnoDB AUTO_INCREMENT=1 DEFAULT CHARSET=utf8)sql"}},
          {"a_numbers",
           {R"sql(CREATE TABLE IF NOT EXISTS  `a_numbers` (`id` int(11) NOT NULL AUTO_INCREMENT,`company_id` int(11) DEFAULT NULL,`legend` varchar(255) DEFAULT NULL,`number` varchar(255) DEFAULT NULL,`context` text,PRIMARY KEY (`id`)) ENGINE=InnoDB AUTO_INCREMENT=1 DEFAULT CHARSET=utf8 ROW_FORMAT=DYNAMIC)sql"}},
          {"a_numbers_groups",
           {R"sql(CREATE TABLE IF NOT EXISTS  `a_numbers_groups` (`id` int(11) NOT NULL AUTO_INCREMENT,`company_id` int(11) NOT NULL,`group_name` varchar(255) CHARACTER SET utf8 NOT NULL,`members` text CHARACTER SET utf8 NOT NULL,PRIMARY KEY (`id`),KEY `company_id` (`company_id`),KEY `group_name` (`group_name`)) ENGINE=InnoDB AUTO_INCREMENT=1 DEFAULT CHARSET=utf8)sql"}},
          {"a_numbers_int",
           {R"sql(CREATE TABLE IF NOT EXISTS  `a_numbers_int` (`id` int(11) NOT NULL AUTO_INCREMENT,`company_id` int(11) NOT NULL,`full_name` varchar(255) NOT NULL,`number` varchar(255) NOT NULL,`password` varchar(255) DEFAULT NULL,PRIMARY KEY (`id`),KEY `company_id` (`company_id`),KEY `number` (`number`)) ENGINE=InnoDB AUTO_INCREMENT=1 DEFAULT CHARSET=utf8)sql"}},
          {"a_online",
           {R"sql(CREATE TABLE IF NOT EXISTS  `a_online` (`id` int(11) NOT NULL AUTO_INCREMENT,`ipAddr` varchar(255) NOT NULL,`name` varchar(255) NOT NULL,`cname` varchar(255) NOT NULL,`loginTime` timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP,PRIMARY KEY (`id`)) ENGINE=InnoDB AUTO_INCREMENT=1 DEFAULT CHARSET=utf8)sql"}},
          {"a_supervisors",
           {R"sql(CREATE TABLE IF NOT EXISTS  `a_supervisors` (`id` int(11) NOT NULL AUTO_INCREMENT,`company_id` int(11) NOT NULL,`login` varchar(100) NOT NULL,`name` varchar(255) NOT NULL,`password` varchar(100) NOT NULL,`int_number` int(11) DEFAULT NULL,`QueuesAndGroups` text NOT NULL,`allCalls` tinyint(1) NOT NULL DEFAULT '0',`considergroups` tinyint(1) NOT NULL DEFAULT '0',`isActive` tinyint(1) NOT NULL DEFAULT '1',PRIMARY KEY (`id`),UNIQUE KEY `login` (`login`)) ENGINE=InnoDB AUTO_INCREMENT=1 DEFAULT CHARSET=utf8)sql"}},
          {"a_user",
           {R"sql(CREATE TABLE IF NOT EXISTS  `a_user` (`id` int(11) NOT NULL AUTO_INCREMENT,`name` varchar(255) DEFAULT NULL,`surname` varchar(255) DEFAULT NULL,`middle_name` varchar(255) DEFAULT NULL,`email` varchar(255) DEFAULT NULL,`password` varchar(255) DEFAULT NULL,`int_number` int(11) DEFAULT NULL,`company_id` int(11) DEFAULT NULL,`data_reg` timestamp NULL DEFAULT CURRENT_TIMESTAMP,`isAdmin` int(1) DEFAULT '0',`isActive` int(1) DEFAULT '0',PRIMARY KEY (`id`),KEY `company_id` (`company_id`)) ENGINE=InnoDB AUTO_INCREMENT=1 DEFAULT CHARSET=utf8 ROW_FORMAT=DYNAMIC)sql"}},
          {"agents", {R"sql(CREATE TABLE IF NOT EXISTS  `agents` (`id` int(11) NOT NULL AUTO_INCREMENT,`agent` varchar(255) DEFAULT NULL,`name` varchar(255) DEFAULT NULL,`cid` varchar(255) DEFAULT NULL,PRIMARY KEY (`id`),KEY `agent` (`agent`)) ENGINE=InnoDB AUTO_INCREMENT=1 DEFAULT CHARSET=utf8 ROW_FORMAT=DYNAMIC)sql"}},
          {"reports",
           {R"sql(CREATE TABLE IF NOT EXISTS  `reports` (`id` int(11) NOT NULL AUTO_INCREMENT,`name` varchar(255) DEFAULT NULL,`sql` text,`valid` int(1) DEFAULT '0',PRIMARY KEY (`id`)) ENGINE=InnoDB AUTO_INCREMENT=1 DEFAULT CHARSET=utf8 ROW_FORMAT=DYNAMIC)sql"}},
          {"a_pbx_peers",
           {R"sql(CREATE TABLE IF NOT EXISTS `a_pbx_peers` (`id` int(11) NOT NULL AUTO_INCREMENT,`company_id` int(11) DEFAULT NULL,`peers` MEDIUMTEXT NOT NULL,PRIMARY KEY (`id`),UNIQUE KEY `company_id` (`company_id`) )ENGINE=InnoDB AUTO_INCREMENT=0 DEFAULT CHARSET=utf8 ROW_FORMAT=DYNAMIC)sql"}},
      };
  return tables;
}

// The caller chooses the rows: an online run passes those that are not stored yet, so the second
// batch can be smaller than in a plain run. The Change given with each batch is what a plan's
// reader later tells its entries apart by.
Status createProductTables(Target& target, const StatementBatch& seedRows) {
  if (Status ran = runBatch(target, productTables(), "Создаю таблицу ", Change::productTable);
      !ran) {
    // Tables made before the failure remain, since MySQL commits each CREATE TABLE at once and
    // cannot roll it back. A later run passes over them through IF NOT EXISTS and goes on with the
    // rest.
    return ran;
  }
  // The status of the rows becomes the status of the whole step, and runSteps goes on to the
  // telephony tables only when it is good.
  return runBatch(target, seedRows, "Вношу данные в таблицу ", Change::seedRow);
}

}  // namespace database
