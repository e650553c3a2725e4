-- 1
SELECT GET_LOCK('zorvak_installer.<database>', 0)
-- 2
SHOW TABLES LIKE 'zorvak\_%'
-- 3
CREATE TABLE IF NOT EXISTS  `a_comments` (`id` int(11) NOT NULL AUTO_INCREMENT,`company_id` int(11) NOT NULL,`comment` varchar(255) NOT NULL,PRIMARY KEY (`id`)) ENGINE=InnoDB AUTO_INCREMENT=1 DEFAULT CHARSET=utf8
-- 4
CREATE TABLE IF NOT EXISTS  `a_company` (`id` int(11) NOT NULL AUTO_INCREMENT,`title` varchar(255) DEFAULT NULL COMMENT 'название',`description` text,`logo` mediumblob,`folder` varchar(255) DEFAULT NULL,`data_reg` timestamp NULL DEFAULT CURRENT_TIMESTAMP,`d_hash` varchar(255) DEFAULT NULL,`d_id` varchar(255) DEFAULT NULL,`audioTarget` varchar(255) DEFAULT '/some/path/to/files/',`queueExists` int(11) DEFAULT '1',`nomatterAmountOfSec` smallint(6) DEFAULT '0',`zabbix_hostid` varchar(100) DEFAULT NULL,`status_ats` tinyint(1) NOT NULL DEFAULT '0',`check_upgrade` tinyint(1) NOT NULL DEFAULT '1',`nomatterAmountOfSecGeneral` smallint(6) DEFAULT '3',`nomatterAmountOfSecQueue` smallint(6) DEFAULT '7',`timeRange` varchar(255) NOT NULL DEFAULT '{"week_from":"Mon","week_to":"Fri","rangestart":"9:00","rangeend":"18:00"}',PRIMARY KEY (`id`),UNIQUE KEY `d_id` (`d_id`)) ENGINE=InnoDB AUTO_INCREMENT=346 DEFAULT CHARSET=utf8 ROW_FORMAT=DYNAMIC
-- 5
CREATE TABLE IF NOT EXISTS  `a_configs` (`company_id` int(11) NOT NULL,`pbx_host` varchar(50) DEFAULT NULL,`pbx_scheme` varchar(10) NOT NULL DEFAULT 'tcp://',`pbx_port` varchar(6) DEFAULT NULL,`pbx_username` varchar(50) DEFAULT NULL,`pbx_secret` varbinary(255) DEFAULT NULL,`pbx_connect_timeout` int(11) NOT NULL DEFAULT '30',`pbx_read_timeout` int(11) NOT NULL DEFAULT '30000',`pbx_tech` varchar(6) NOT NULL DEFAULT 'SIP',`pbx_context` varchar(255) DEFAULT NULL,`local_offline` tinyint(1) NOT NULL DEFAULT '0',`lt_gt` varchar(255) NOT NULL DEFAULT '{"lt":30,"ltgt1":30,"ltgt2":90,"gt":90}',`real_srcdst` tinyint(1) NOT NULL DEFAULT '0',`work_notwork_dates_times` varchar(255) NOT NULL DEFAULT '{"week_from":"Mon","week_to":"Fri","rangestart":"9:00","rangeend":"18:00"}',`intnum_chars` varchar(50) NOT NULL DEFAULT '["3"]' COMMENT 'количество символов внутреннего номера',`number_appearance` tinyint(1) NOT NULL DEFAULT '0' COMMENT '0 - отображаем номер, 1 - легенду',`gmt` varchar(50) NOT NULL DEFAULT 'Europe/Moscow' COMMENT 'GMT',`access_to_missed_calls_for_all_intnums` TINYINT NOT NULL DEFAULT 0,PRIMARY KEY (`company_id`)) ENGINE=InnoDB DEFAULT CHARSET=utf8
-- 6
CREATE TABLE IF NOT EXISTS  `a_groups` (`id` int(11) NOT NULL AUTO_INCREMENT,`company_id` int(11) DEFAULT NULL,`group_name` varchar(255) NOT NULL,`members` text NOT NULL,PRIMARY KEY (`id`),KEY `company_id` (`company_id`,`group_name`),KEY `group_name` (`group_name`),KEY `group_name_2` (`group_name`)) ENGINE=InnoDB AUTO_INCREMENT=1 DEFAULT CHARSET=utf8
-- 7
CREATE TABLE IF NOT EXISTS  `a_numbers` (`id` int(11) NOT NULL AUTO_INCREMENT,`company_id` int(11) DEFAULT NULL,`legend` varchar(255) DEFAULT NULL,`number` varchar(255) DEFAULT NULL,`context` text,PRIMARY KEY (`id`)) ENGINE=InnoDB AUTO_INCREMENT=1 DEFAULT CHARSET=utf8 ROW_FORMAT=DYNAMIC
-- 8
CREATE TABLE IF NOT EXISTS  `a_numbers_groups` (`id` int(11) NOT NULL AUTO_INCREMENT,`company_id` int(11) NOT NULL,`group_name` varchar(255) CHARACTER SET utf8 NOT NULL,`members` text CHARACTER SET utf8 NOT NULL,PRIMARY KEY (`id`),KEY `company_id` (`company_id`),KEY `group_name` (`group_name`)) ENGINE=InnoDB AUTO_INCREMENT=1 DEFAULT CHARSET=utf8
-- 9
CREATE TABLE IF NOT EXISTS  `a_numbers_int` (`id` int(11) NOT NULL AUTO_INCREMENT,`company_id` int(11) NOT NULL,`full_name` varchar(255) NOT NULL,`number` varchar(255) NOT NULL,`password` varchar(255) DEFAULT NULL,PRIMARY KEY (`id`),KEY `company_id` (`company_id`),KEY `number` (`number`)) ENGINE=InnoDB AUTO_INCREMENT=1 DEFAULT CHARSET=utf8
-- 10
CREATE TABLE IF NOT EXISTS  `a_online` (`id` int(11) NOT NULL AUTO_INCREMENT,`ipAddr` varchar(255) NOT NULL,`name` varchar(255) NOT NULL,`cname` varchar(255) NOT NULL,`loginTime` timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP,PRIMARY KEY (`id`)) ENGINE=InnoDB AUTO_INCREMENT=1 DEFAULT CHARSET=utf8
-- 11
CREATE TABLE IF NOT EXISTS `a_pbx_peers` (`id` int(11) NOT NULL AUTO_INCREMENT,`company_id` int(11) DEFAULT NULL,`peers` MEDIUMTEXT NOT NULL,PRIMARY KEY (`id`),UNIQUE KEY `company_id` (`company_id`) )ENGINE=InnoDB AUTO_INCREMENT=0 DEFAULT CHARSET=utf8 ROW_FORMAT=DYNAMIC
-- 12
CREATE TABLE IF NOT EXISTS  `a_supervisors` (`id` int(11) NOT NULL AUTO_INCREMENT,`company_id` int(11) NOT NULL,`login` varchar(100) NOT NULL,`name` varchar(255) NOT NULL,`password` varchar(100) NOT NULL,`int_number` int(11) DEFAULT NULL,`QueuesAndGroups` text NOT NULL,`allCalls` tinyint(1) NOT NULL DEFAULT '0',`considergroups` tinyint(1) NOT NULL DEFAULT '0',`isActive` tinyint(1) NOT NULL DEFAULT '1',PRIMARY KEY (`id`),UNIQUE KEY `login` (`login`)) ENGINE=InnoDB AUTO_INCREMENT=1 DEFAULT CHARSET=utf8
-- 13
CREATE TABLE IF NOT EXISTS  `a_user` (`id` int(11) NOT NULL AUTO_INCREMENT,`name` varchar(255) DEFAULT NULL,`surname` varchar(255) DEFAULT NULL,`middle_name` varchar(255) DEFAULT NULL,`email` varchar(255) DEFAULT NULL,`password` varchar(255) DEFAULT NULL,`int_number` int(11) DEFAULT NULL,`company_id` int(11) DEFAULT NULL,`data_reg` timestamp NULL DEFAULT CURRENT_TIMESTAMP,`isAdmin` int(1) DEFAULT '0',`isActive` int(1) DEFAULT '0',PRIMARY KEY (`id`),KEY `company_id` (`company_id`)) ENGINE=InnoDB AUTO_INCREMENT=1 DEFAULT CHARSET=utf8 ROW_FORMAT=DYNAMIC
-- 14
CREATE TABLE IF NOT EXISTS  `agents` (`id` int(11) NOT NULL AUTO_INCREMENT,`agent` varchar(255) DEFAULT NULL,`name` varchar(255) DEFAULT NULL,`cid` varchar(255) DEFAULT NULL,PRIMARY KEY (`id`),KEY `agent` (`agent`)) ENGINE=InnoDB AUTO_INCREMENT=1 DEFAULT CHARSET=utf8 ROW_FORMAT=DYNAMIC
-- 15
CREATE TABLE IF NOT EXISTS  `reports` (`id` int(11) NOT NULL AUTO_INCREMENT,`name` varchar(255) DEFAULT NULL,`sql` text,`valid` int(1) DEFAULT '0',PRIMARY KEY (`id`)) ENGINE=InnoDB AUTO_INCREMENT=1 DEFAULT CHARSET=utf8 ROW_FORMAT=DYNAMIC
-- 16
INSERT INTO `a_company` (`id`, `title`, `description`, `logo`, `folder`, `data_reg`, `d_hash`, `d_id`, `audioTarget`, `queueExists`) VALUES ('512', 'ООО \"Ромашка\"', 'Колл-центр', NULL, 'romashka', '2024-03-01 10:00:00', '5f4dcc3b', 'D-512', '/some/path/to/files/', 1)
-- 17
INSERT INTO `a_user` (`id`, `name`, `surname`, `middle_name`, `email`, `password`, `company_id`, `data_reg`, `isAdmin`, `isActive`) VALUES (1, 'Иван', '', '', 'admin@romashka.ru', '$2y$10$abc\'\\def', '512', '2024-03-01 10:05:00', 0, 1)
-- 18
SHOW TABLES
-- 19
CREATE TABLE IF NOT EXISTS `cel` (`id` INT(20) NOT NULL AUTO_INCREMENT,`eventtype` VARCHAR(30) NOT NULL,`eventtime` datetime NOT NULL,`cid_name` VARCHAR(80) NOT NULL,`cid_num` VARCHAR(80) NOT NULL,`cid_ani` VARCHAR(80) NOT NULL,`cid_rdnis` VARCHAR(80) NOT NULL,`cid_dnid` VARCHAR(80) NOT NULL,`exten` VARCHAR(80) NOT NULL,`context` VARCHAR(80) NOT NULL,`channame` VARCHAR(80) NOT NULL,`src` VARCHAR(80) DEFAULT NULL,`dst` VARCHAR(80) DEFAULT NULL,`channel` VARCHAR(80) DEFAULT NULL,`dstchannel` VARCHAR(80) DEFAULT NULL,`appname` VARCHAR(80) NOT NULL,`appdata` VARCHAR(80) NOT NULL,`amaflags` INT(11) NOT NULL,`accountcode` VARCHAR(20) NOT NULL,`uniqueid` VARCHAR(32) NOT NULL,`linkedid` VARCHAR(32) NOT NULL,`peer` VARCHAR(80) NOT NULL,`userdeftype` VARCHAR(255) NOT NULL,`eventextra` VARCHAR(255) DEFAULT NULL,`userfield` VARCHAR(255) DEFAULT NULL,PRIMARY KEY (`id`),KEY `uniqueid_index` (`uniqueid`),KEY `linkedid_index` (`linkedid`),KEY `eventtime` (`eventtime`),KEY `exten` (`exten`),KEY `eventtype` (`eventtype`)) ENGINE=InnoDB AUTO_INCREMENT=0 DEFAULT CHARSET=utf8
-- 20
CREATE TABLE IF NOT EXISTS `queue_log` (id INT(10) UNSIGNED NOT NULL AUTO_INCREMENT,`time` TIMESTAMP NULL DEFAULT '0000-00-00 00:00:00',callid VARCHAR(32) NOT NULL DEFAULT '',queuename VARCHAR(32) NOT NULL DEFAULT '',agent VARCHAR(32) NOT NULL DEFAULT '',event VARCHAR(32) NOT NULL DEFAULT '',data1 VARCHAR(100) NOT NULL DEFAULT '',data2 VARCHAR(100) NOT NULL DEFAULT '',data3 VARCHAR(100) NOT NULL DEFAULT '',data4 VARCHAR(100) NOT NULL DEFAULT '',data5 VARCHAR(100) NOT NULL DEFAULT '',PRIMARY KEY (`id`)) ENGINE=InnoDB DEFAULT CHARSET=utf8
-- 21
DESCRIBE cdr
-- 22
DESCRIBE cel
-- 23
DESCRIBE queue_log
-- 24
ALTER TABLE `cdr` ADD `comment_id` INT NOT NULL DEFAULT '0'
-- 25
ALTER TABLE `cdr` ADD `filename` VARCHAR(255) DEFAULT 'none'
-- 26
ALTER TABLE `cdr` ADD `id` INT(11) UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY
-- 27
ALTER TABLE `cdr` ADD `realdst` VARCHAR(80) NOT NULL DEFAULT ''
-- 28
ALTER TABLE `cdr` ADD `realsrc` VARCHAR(80) NOT NULL DEFAULT ''
-- 29
SHOW INDEX FROM cdr
-- 30
SHOW INDEX FROM cel
-- 31
SHOW INDEX FROM queue_log
-- 32
ALTER TABLE `cdr` ADD INDEX(clid)
-- 33
ALTER TABLE `cdr` ADD INDEX(dstchannel)
-- 34
ALTER TABLE `cdr` ADD INDEX(src)
-- 35
ALTER TABLE `cdr` ADD INDEX(uniqueid)
-- 36
ALTER TABLE `queue_log` ADD INDEX(callid)
-- 37
ALTER TABLE `queue_log` ADD INDEX(queuename)
-- 38
ALTER TABLE `queue_log` ADD INDEX(time)
-- 39
SELECT ENGINE, TABLE_COLLATION FROM information_schema.TABLES WHERE TABLE_SCHEMA = '<database>' AND TABLE_NAME = 'cdr'
-- 40
ALTER TABLE cdr ENGINE=InnoDB
-- 41
ALTER TABLE cdr CONVERT TO CHARACTER SET utf8 COLLATE utf8_general_ci
-- 42
SELECT ENGINE, TABLE_COLLATION FROM information_schema.TABLES WHERE TABLE_SCHEMA = '<database>' AND TABLE_NAME = 'cel'
-- 43
ALTER TABLE cel CONVERT TO CHARACTER SET utf8 COLLATE utf8_general_ci
-- 44
SELECT ENGINE, TABLE_COLLATION FROM information_schema.TABLES WHERE TABLE_SCHEMA = '<database>' AND TABLE_NAME = 'queue_log'
-- 45
ALTER TABLE queue_log CONVERT TO CHARACTER SET utf8 COLLATE utf8_general_ci
-- 46
SHOW TRIGGERS
-- 47
CREATE TRIGGER before_insert_cdr BEFORE INSERT ON cdr  FOR EACH ROW 
					BEGIN 
					SET NEW.filename=NEW.recordingfile; 
					END
-- 48
UPDATE cdr SET filename=recordingfile
-- 49
CREATE OR REPLACE VIEW `F12345_cdr` AS SELECT `id`, `calldate`, `clid`, `realsrc` AS `src`, `realdst` AS `dst`, `dcontext`, `channel`, `dstchannel`, `lastapp`, `lastdata`, `duration`, `billsec`, `disposition`, `amaflags`, `accountcode`, `uniqueid`, `userfield`, `filename`, `comment_id`, `recordingfile` FROM `cdr`
-- 50
CREATE OR REPLACE VIEW `F12345_cel` AS SELECT * FROM `cel`
-- 51
CREATE OR REPLACE VIEW `F12345_queue_log` AS SELECT * FROM `queue_log`
