CREATE TABLE IF NOT EXISTS `orvo_alert_claims` (
  `alert_id` bigint NOT NULL COMMENT '告警，0=每日汇总',
  `recipient` varchar(191) NOT NULL COMMENT '接收方',
  `kind` varchar(32) NOT NULL COMMENT 'open、repeat-<n>、escalate或digest-<日期>',
  `msg_id` bigint NOT NULL COMMENT '所在消息',
  `created` bigint NOT NULL COMMENT '时间(毫秒)',
  PRIMARY KEY (`alert_id`,`recipient`,`kind`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='告警发送认领：每个告警、接收方和发送类别只发一次'
