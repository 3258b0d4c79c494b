CREATE TABLE IF NOT EXISTS `orvo_alert_msgs` (
  `id` bigint NOT NULL AUTO_INCREMENT COMMENT '自增主键',
  `recipient` varchar(191) NOT NULL COMMENT '接收方',
  `channel` varchar(16) NOT NULL COMMENT 'wechat、webhook或email',
  `target` varchar(255) NOT NULL COMMENT 'openid、webhook名称或邮箱地址',
  `body` mediumtext NOT NULL COMMENT '消息(JSON)',
  `state` tinyint NOT NULL DEFAULT 0 COMMENT '0=待发送；1=已发送；2=已放弃',
  `attempts` int NOT NULL DEFAULT 0 COMMENT '失败次数',
  `next_try` bigint NOT NULL DEFAULT 0 COMMENT '下次发送时间(毫秒)',
  `lease_until` bigint NOT NULL DEFAULT 0 COMMENT '发送中，至(毫秒)',
  `last_error` varchar(1024) NOT NULL DEFAULT '' COMMENT '最近一次失败',
  `created` bigint NOT NULL COMMENT '创建时间(毫秒)',
  `sent` bigint NOT NULL DEFAULT 0 COMMENT '发送时间(毫秒)',
  PRIMARY KEY (`id`),
  KEY `idx_state_next` (`state`,`next_try`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='告警消息'
