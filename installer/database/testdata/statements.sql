-- telephony table cdr
CREATE TABLE IF NOT EXISTS `cdr` ( `id` INT(11) UNSIGNED NOT NULL AUTO_INCREMENT,`calldate` datetime NOT NULL DEFAULT '0000-00-00 00:00:00',`clid` VARCHAR(80) NOT NULL DEFAULT '',`src` VARCHAR(80) NOT NULL DEFAULT '',`dst` VARCHAR(80) NOT NULL DEFAULT '',`dcontext` VARCHAR(80) NOT NULL DEFAULT '',`channel` VARCHAR(80) NOT NULL DEFAULT '',`dstchannel` VARCHAR(80) NOT NULL DEFAULT '',`lastapp` VARCHAR(80) NOT NULL DEFAULT '',`lastdata` VARCHAR(80) NOT NULL DEFAULT '',`duration` INT(11) NOT NULL DEFAULT '0',`billsec` INT(11) NOT NULL DEFAULT '0',`disposition` VARCHAR(45) NOT NULL DEFAULT '',`amaflags` INT(11) NOT NULL DEFAULT '0',`accountcode` VARCHAR(20) NOT NULL DEFAULT '',`uniqueid` VARCHAR(32) NOT NULL DEFAULT '',`userfield` VARCHAR(255) NOT NULL DEFAULT '',`filename` VARCHAR(255) NOT NULL DEFAULT '',PRIMARY KEY (`id`),KEY `calldate` (`calldate`),KEY `accountcode` (`accountcode`),KEY `uniqueid` (`uniqueid`),KEY `dst` (`dst`),KEY `src` (`src`) ) ENGINE=InnoDB AUTO_INCREMENT=0 DEFAULT CHARSET=utf8;
-- telephony table cel
CREATE TABLE IF NOT EXISTS `cel` (`id` INT(20) NOT NULL AUTO_INCREMENT,`eventtype` VARCHAR(30) NOT NULL,`eventtime` datetime NOT NULL,`cid_name` VARCHAR(80) NOT NULL,`cid_num` VARCHAR(80) NOT NULL,`cid_ani` VARCHAR(80) NOT NULL,`cid_rdnis` VARCHAR(80) NOT NULL,`cid_dnid` VARCHAR(80) NOT NULL,`exten` VARCHAR(80) NOT NULL,`context` VARCHAR(80) NOT NULL,`channame` VARCHAR(80) NOT NULL,`src` VARCHAR(80) DEFAULT NULL,`dst` VARCHAR(80) DEFAULT NULL,`channel` VARCHAR(80) DEFAULT NULL,`dstchannel` VARCHAR(80) DEFAULT NULL,`appname` VARCHAR(80) NOT NULL,`appdata` VARCHAR(80) NOT NULL,`amaflags` INT(11) NOT NULL,`accountcode` VARCHAR(20) NOT NULL,`uniqueid` VARCHAR(32) NOT NULL,`linkedid` VARCHAR(32) NOT NULL,`peer` VARCHAR(80) NOT NULL,`userdeftype` VARCHAR(255) NOT NULL,`eventextra` VARCHAR(255) DEFAULT NULL,`userfield` VARCHAR(255) DEFAULT NULL,PRIMARY KEY (`id`),KEY `uniqueid_index` (`uniqueid`),KEY `linkedid_index` (`linkedid`),KEY `eventtime` (`eventtime`),KEY `exten` (`exten`),KEY `eventtype` (`eventtype`)) ENGINE=InnoDB AUTO_INCREMENT=0 DEFAULT CHARSET=utf8;
-- telephony table queue_log
CREATE TABLE IF NOT EXISTS `queue_log` (id INT(10) UNSIGNED NOT NULL AUTO_INCREMENT,`time` TIMESTAMP NULL DEFAULT '0000-00-00 00:00:00',callid VARCHAR(32) NOT NULL DEFAULT '',queuename VARCHAR(32) NOT NULL DEFAULT '',agent VARCHAR(32) NOT NULL DEFAULT '',event VARCHAR(32) NOT NULL DEFAULT '',data1 VARCHAR(100) NOT NULL DEFAULT '',data2 VARCHAR(100) NOT NULL DEFAULT '',data3 VARCHAR(100) NOT NULL DEFAULT '',data4 VARCHAR(100) NOT NULL DEFAULT '',data5 VARCHAR(100) NOT NULL DEFAULT '',PRIMARY KEY (`id`)) ENGINE=InnoDB DEFAULT CHARSET=utf8;
-- product table a_comments
CREATE TABLE IF NOT EXISTS  `a_comments` (`id` int(11) NOT NULL AUTO_INCREMENT,`company_id` int(11) NOT NULL,`comment` varchar(255) NOT NULL,PRIMARY KEY (`id`)) ENGINE=InnoDB AUTO_INCREMENT=1 DEFAULT CHARSET=utf8
-- product table a_company
CREATE TABLE IF NOT EXISTS  `a_company` (`id` int(11) NOT NULL AUTO_INCREMENT,`title` varchar(255) DEFAULT NULL COMMENT 'название',`description` text,`logo` mediumblob,`folder` varchar(255) DEFAULT NULL,`data_reg` timestamp NULL DEFAULT CURRENT_TIMESTAMP,`d_hash` varchar(255) DEFAULT NULL,`d_id` varchar(255) DEFAULT NULL,`audioTarget` varchar(255) DEFAULT '/some/path/to/files/',`queueExists` int(11) DEFAULT '1',`nomatterAmountOfSec` smallint(6) DEFAULT '0',`zabbix_hostid` varchar(100) DEFAULT NULL,`status_ats` tinyint(1) NOT NULL DEFAULT '0',`check_upgrade` tinyint(1) NOT NULL DEFAULT '1',`nomatterAmountOfSecGeneral` smallint(6) DEFAULT '3',`nomatterAmountOfSecQueue` smallint(6) DEFAULT '7',`timeRange` varchar(255) NOT NULL DEFAULT '{"week_from":"Mon","week_to":"Fri","rangestart":"9:00","rangeend":"18:00"}',PRIMARY KEY (`id`),UNIQUE KEY `d_id` (`d_id`)) ENGINE=InnoDB AUTO_INCREMENT=346 DEFAULT CHARSET=utf8 ROW_FORMAT=DYNAMIC
-- product table a_configs
CREATE TABLE IF NOT EXISTS  `a_configs` (`company_id` int(11) NOT NULL,`pbx_host` varchar(50) DEFAULT NULL,`pbx_scheme` varchar(10) NOT NULL DEFAULT 'tcp://',`pbx_port` varchar(6) DEFAULT NULL,`pbx_username` varchar(50) DEFAULT NULL,`pbx_secret` varbinary(255) DEFAULT NULL,`pbx_connect_timeout` int(11) NOT NULL DEFAULT '30',`pbx_read_timeout` int(11) NOT NULL DEFAULT '30000',`pbx_tech` varchar(6) NOT NULL DEFAULT 'SIP',`pbx_context` varchar(255) DEFAULT NULL,`local_offline` tinyint(1) NOT NULL DEFAULT '0',`lt_gt` varchar(255) NOT NULL DEFAULT '{"lt":30,"ltgt1":30,"ltgt2":90,"gt":90}',`real_srcdst` tinyint(1) NOT NULL DEFAULT '0',`work_notwork_dates_times` varchar(255) NOT NULL DEFAULT '{"week_from":"Mon","week_to":"Fri","rangestart":"9:00","rangeend":"18:00"}',`intnum_chars` varchar(50) NOT NULL DEFAULT '["3"]' COMMENT 'количество символов внутреннего номера',`number_appearance` tinyint(1) NOT NULL DEFAULT '0' COMMENT '0 - отображаем номер, 1 - легенду',`gmt` varchar(50) NOT NULL DEFAULT 'Europe/Moscow' COMMENT 'GMT',`access_to_missed_calls_for_all_intnums` TINYINT NOT NULL DEFAULT 0,PRIMARY KEY (`company_id`)) ENGINE=InnoDB DEFAULT CHARSET=utf8
-- product table a_groups
CREATE TABLE IF NOT EXISTS  `a_groups` (`id` int(11) NOT NULL AUTO_INCREMENT,`company_id` int(11) DEFAULT NULL,`group_name` varchar(255) NOT NULL,`members` text NOT NULL,PRIMARY KEY (`id`),KEY `company_id` (`company_id`,`group_name`),KEY `group_name` (`group_name`),KEY `group_name_2` (`group_name`)) ENGINE=InnoDB AUTO_INCREMENT=1 DEFAULT CHARSET=utf8
-- product table a_numbers
CREATE TABLE IF NOT EXISTS  `a_numbers` (`id` int(11) NOT NULL AUTO_INCREMENT,`company_id` int(11) DEFAULT NULL,`legend` varchar(255) DEFAULT NULL,`number` varchar(255) DEFAULT NULL,`context` text,PRIMARY KEY (`id`)) ENGINE=InnoDB AUTO_INCREMENT=1 DEFAULT CHARSET=utf8 ROW_FORMAT=DYNAMIC
-- product table a_numbers_groups
CREATE TABLE IF NOT EXISTS  `a_numbers_groups` (`id` int(11) NOT NULL AUTO_INCREMENT,`company_id` int(11) NOT NULL,`group_name` varchar(255) CHARACTER SET utf8 NOT NULL,`members` text CHARACTER SET utf8 NOT NULL,PRIMARY KEY (`id`),KEY `company_id` (`company_id`),KEY `group_name` (`group_name`)) ENGINE=InnoDB AUTO_INCREMENT=1 DEFAULT CHARSET=utf8
-- product table a_numbers_int
CREATE TABLE IF NOT EXISTS  `a_numbers_int` (`id` int(11) NOT NULL AUTO_INCREMENT,`company_id` int(11) NOT NULL,`full_name` varchar(255) NOT NULL,`number` varchar(255) NOT NULL,`password` varchar(255) DEFAULT NULL,PRIMARY KEY (`id`),KEY `company_id` (`company_id`),KEY `number` (`number`)) ENGINE=InnoDB AUTO_INCREMENT=1 DEFAULT CHARSET=utf8
-- product table a_online
CREATE TABLE IF NOT EXISTS  `a_online` (`id` int(11) NOT NULL AUTO_INCREMENT,`ipAddr` varchar(255) NOT NULL,`name` varchar(255) NOT NULL,`cname` varchar(255) NOT NULL,`loginTime` timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP,PRIMARY KEY (`id`)) ENGINE=InnoDB AUTO_INCREMENT=1 DEFAULT CHARSET=utf8
-- product table a_pbx_peers
CREATE TABLE IF NOT EXISTS `a_pbx_peers` (`id` int(11) NOT NULL AUTO_INCREMENT,`company_id` int(11) DEFAULT NULL,`peers` MEDIUMTEXT NOT NULL,PRIMARY KEY (`id`),UNIQUE KEY `company_id` (`company_id`) )ENGINE=InnoDB AUTO_INCREMENT=0 DEFAULT CHARSET=utf8 ROW_FORMAT=DYNAMIC
-- product table a_supervisors
CREATE TABLE IF NOT EXISTS  `a_supervisors` (`id` int(11) NOT NULL AUTO_INCREMENT,`company_id` int(11) NOT NULL,`login` varchar(100) NOT NULL,`name` varchar(255) NOT NULL,`password` varchar(100) NOT NULL,`int_number` int(11) DEFAULT NULL,`QueuesAndGroups` text NOT NULL,`allCalls` tinyint(1) NOT NULL DEFAULT '0',`considergroups` tinyint(1) NOT NULL DEFAULT '0',`isActive` tinyint(1) NOT NULL DEFAULT '1',PRIMARY KEY (`id`),UNIQUE KEY `login` (`login`)) ENGINE=InnoDB AUTO_INCREMENT=1 DEFAULT CHARSET=utf8
-- product table a_user
CREATE TABLE IF NOT EXISTS  `a_user` (`id` int(11) NOT NULL AUTO_INCREMENT,`name` varchar(255) DEFAULT NULL,`surname` varchar(255) DEFAULT NULL,`middle_name` varchar(255) DEFAULT NULL,`email` varchar(255) DEFAULT NULL,`password` varchar(255) DEFAULT NULL,`int_number` int(11) DEFAULT NULL,`company_id` int(11) DEFAULT NULL,`data_reg` timestamp NULL DEFAULT CURRENT_TIMESTAMP,`isAdmin` int(1) DEFAULT '0',`isActive` int(1) DEFAULT '0',PRIMARY KEY (`id`),KEY `company_id` (`company_id`)) ENGINE=InnoDB AUTO_INCREMENT=1 DEFAULT CHARSET=utf8 ROW_FORMAT=DYNAMIC
-- product table agents
CREATE TABLE IF NOT EXISTS  `agents` (`id` int(11) NOT NULL AUTO_INCREMENT,`agent` varchar(255) DEFAULT NULL,`name` varchar(255) DEFAULT NULL,`cid` varchar(255) DEFAULT NULL,PRIMARY KEY (`id`),KEY `agent` (`agent`)) ENGINE=InnoDB AUTO_INCREMENT=1 DEFAULT CHARSET=utf8 ROW_FORMAT=DYNAMIC
-- product table reports
CREATE TABLE IF NOT EXISTS  `reports` (`id` int(11) NOT NULL AUTO_INCREMENT,`name` varchar(255) DEFAULT NULL,`sql` text,`valid` int(1) DEFAULT '0',PRIMARY KEY (`id`)) ENGINE=InnoDB AUTO_INCREMENT=1 DEFAULT CHARSET=utf8 ROW_FORMAT=DYNAMIC
-- column cdr accountcode
ALTER TABLE `cdr` ADD `accountcode` VARCHAR(20) NOT NULL DEFAULT '';
-- column cdr amaflags
ALTER TABLE `cdr` ADD `amaflags` INT(11) NOT NULL DEFAULT '0';
-- column cdr billsec
ALTER TABLE `cdr` ADD `billsec` INT(11) NOT NULL DEFAULT '0';
-- column cdr calldate
ALTER TABLE `cdr` ADD `calldate` datetime NOT NULL DEFAULT '0000-00-00 00:00:00';
-- column cdr channel
ALTER TABLE `cdr` ADD `channel` VARCHAR(80) NOT NULL DEFAULT '';
-- column cdr clid
ALTER TABLE `cdr` ADD `clid` VARCHAR(80) NOT NULL DEFAULT '';
-- column cdr comment_id
ALTER TABLE `cdr` ADD `comment_id` INT NOT NULL DEFAULT '0';
-- column cdr dcontext
ALTER TABLE `cdr` ADD `dcontext` VARCHAR(80) NOT NULL DEFAULT '';
-- column cdr disposition
ALTER TABLE `cdr` ADD `disposition` VARCHAR(45) NOT NULL DEFAULT '';
-- column cdr dst
ALTER TABLE `cdr` ADD `dst` VARCHAR(80) NOT NULL DEFAULT '';
-- column cdr dstchannel
ALTER TABLE `cdr` ADD `dstchannel` VARCHAR(80) NOT NULL DEFAULT '';
-- column cdr duration
ALTER TABLE `cdr` ADD `duration` INT(11) NOT NULL DEFAULT '0';
-- column cdr filename
ALTER TABLE `cdr` ADD `filename` VARCHAR(255) DEFAULT 'none';
-- column cdr id
ALTER TABLE `cdr` ADD `id` INT(11) UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY;
-- column cdr lastapp
ALTER TABLE `cdr` ADD `lastapp` VARCHAR(80) NOT NULL DEFAULT '';
-- column cdr lastdata
ALTER TABLE `cdr` ADD `lastdata` VARCHAR(80) NOT NULL DEFAULT '';
-- column cdr realdst
ALTER TABLE `cdr` ADD `realdst` VARCHAR(80) NOT NULL DEFAULT '';
-- column cdr realsrc
ALTER TABLE `cdr` ADD `realsrc` VARCHAR(80) NOT NULL DEFAULT '';
-- column cdr recordingfile
ALTER TABLE `cdr` ADD `recordingfile` VARCHAR(120) DEFAULT 'none';
-- column cdr src
ALTER TABLE `cdr` ADD `src` VARCHAR(80) NOT NULL DEFAULT '';
-- column cdr uniqueid
ALTER TABLE `cdr` ADD `uniqueid` VARCHAR(32) NOT NULL DEFAULT '';
-- column cdr userfield
ALTER TABLE `cdr` ADD `userfield` VARCHAR(255) NOT NULL DEFAULT '';
-- column cel accountcode
ALTER TABLE `cel` ADD `accountcode` VARCHAR(20) NOT NULL;
-- column cel amaflags
ALTER TABLE `cel` ADD `amaflags` INT(11) NOT NULL;
-- column cel appdata
ALTER TABLE `cel` ADD `appdata` VARCHAR(80) NOT NULL;
-- column cel appname
ALTER TABLE `cel` ADD `appname` VARCHAR(80) NOT NULL;
-- column cel channame
ALTER TABLE `cel` ADD `channame` VARCHAR(80) NOT NULL;
-- column cel channel
ALTER TABLE `cel` ADD `channel` VARCHAR(80) DEFAULT NULL;
-- column cel cid_ani
ALTER TABLE `cel` ADD `cid_ani` VARCHAR(80) NOT NULL;
-- column cel cid_dnid
ALTER TABLE `cel` ADD `cid_dnid` VARCHAR(80) NOT NULL;
-- column cel cid_name
ALTER TABLE `cel` ADD `cid_name` VARCHAR(80) NOT NULL;
-- column cel cid_num
ALTER TABLE `cel` ADD `cid_num` VARCHAR(80) NOT NULL;
-- column cel cid_rdnis
ALTER TABLE `cel` ADD `cid_rdnis` VARCHAR(80) NOT NULL;
-- column cel context
ALTER TABLE `cel` ADD `context` VARCHAR(80) NOT NULL;
-- column cel dst
ALTER TABLE `cel` ADD `dst` VARCHAR(80) DEFAULT NULL;
-- column cel dstchannel
ALTER TABLE `cel` ADD `dstchannel` VARCHAR(80) DEFAULT NULL;
-- column cel eventextra
ALTER TABLE `cel` ADD `eventextra` VARCHAR(255) DEFAULT NULL;
-- column cel eventtime
ALTER TABLE `cel` ADD `eventtime` datetime NOT NULL;
-- column cel eventtype
ALTER TABLE `cel` ADD `eventtype` VARCHAR(30) NOT NULL;
-- column cel exten
ALTER TABLE `cel` ADD `exten` VARCHAR(80) NOT NULL;
-- column cel id
ALTER TABLE `cel` ADD `id` INT(20) NOT NULL AUTO_INCREMENT PRIMARY KEY;
-- column cel linkedid
ALTER TABLE `cel` ADD `linkedid` VARCHAR(32) NOT NULL;
-- column cel peer
ALTER TABLE `cel` ADD `peer` VARCHAR(80) NOT NULL;
-- column cel src
ALTER TABLE `cel` ADD `src` VARCHAR(80) DEFAULT NULL;
-- column cel uniqueid
ALTER TABLE `cel` ADD `uniqueid` VARCHAR(32) NOT NULL;
-- column cel userdeftype
ALTER TABLE `cel` ADD `userdeftype` VARCHAR(255) NOT NULL;
-- column cel userfield
ALTER TABLE `cel` ADD `userfield` VARCHAR(255) DEFAULT NULL;
-- column queue_log agent
ALTER TABLE `queue_log` ADD `agent` VARCHAR(32) NOT NULL DEFAULT '';
-- column queue_log callid
ALTER TABLE `queue_log` ADD `callid` VARCHAR(32) NOT NULL DEFAULT '';
-- column queue_log data1
ALTER TABLE `queue_log` ADD `data1` VARCHAR(100) NOT NULL DEFAULT '';
-- column queue_log data2
ALTER TABLE `queue_log` ADD `data2` VARCHAR(100) NOT NULL DEFAULT '';
-- column queue_log data3
ALTER TABLE `queue_log` ADD `data3` VARCHAR(100) NOT NULL DEFAULT '';
-- column queue_log data4
ALTER TABLE `queue_log` ADD `data4` VARCHAR(100) NOT NULL DEFAULT '';
-- column queue_log data5
ALTER TABLE `queue_log` ADD `data5` VARCHAR(100) NOT NULL DEFAULT '';
-- column queue_log event
ALTER TABLE `queue_log` ADD `event` VARCHAR(32) NOT NULL DEFAULT '';
-- column queue_log id
ALTER TABLE `queue_log` ADD `id` INT(10) UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY;
-- column queue_log queuename
ALTER TABLE `queue_log` ADD `queuename` VARCHAR(32) NOT NULL DEFAULT '';
-- column queue_log time
ALTER TABLE `queue_log` ADD `time` TIMESTAMP NULL DEFAULT '0000-00-00 00:00:00';
-- index cdr accountcode
ALTER TABLE `cdr` ADD INDEX(accountcode);
-- index cdr calldate
ALTER TABLE `cdr` ADD INDEX(calldate);
-- index cdr clid
ALTER TABLE `cdr` ADD INDEX(clid);
-- index cdr dst
ALTER TABLE `cdr` ADD INDEX(dst);
-- index cdr dstchannel
ALTER TABLE `cdr` ADD INDEX(dstchannel);
-- index cdr src
ALTER TABLE `cdr` ADD INDEX(src);
-- index cdr uniqueid
ALTER TABLE `cdr` ADD INDEX(uniqueid);
-- index cel eventtime
ALTER TABLE `cel` ADD INDEX(eventtime);
-- index cel eventtype
ALTER TABLE `cel` ADD INDEX(eventtype);
-- index cel exten
ALTER TABLE `cel` ADD INDEX(exten);
-- index cel linkedid
ALTER TABLE `cel` ADD INDEX(linkedid);
-- index cel uniqueid
ALTER TABLE `cel` ADD INDEX(uniqueid);
-- index queue_log callid
ALTER TABLE `queue_log` ADD INDEX(callid);
-- index queue_log queuename
ALTER TABLE `queue_log` ADD INDEX(queuename);
-- index queue_log time
ALTER TABLE `queue_log` ADD INDEX(time);
-- engine cdr
ALTER TABLE cdr ENGINE=InnoDB;
-- engine cel
ALTER TABLE cel ENGINE=InnoDB;
-- engine queue_log
ALTER TABLE queue_log ENGINE=InnoDB;
-- collation cdr
ALTER TABLE cdr CONVERT TO CHARACTER SET utf8 COLLATE utf8_general_ci;
-- collation cel
ALTER TABLE cel CONVERT TO CHARACTER SET utf8 COLLATE utf8_general_ci;
-- collation queue_log
ALTER TABLE queue_log CONVERT TO CHARACTER SET utf8 COLLATE utf8_general_ci;
-- filename trigger

					CREATE TRIGGER before_insert_cdr BEFORE INSERT ON cdr  FOR EACH ROW 
					BEGIN 
					SET NEW.filename=NEW.recordingfile; 
					END 
-- filename back-fill
UPDATE cdr SET filename=recordingfile
