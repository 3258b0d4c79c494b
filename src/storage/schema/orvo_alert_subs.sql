CREATE TABLE IF NOT EXISTS `orvo_alert_subs` (
  `id` bigint NOT NULL AUTO_INCREMENT COMMENT '自增主键',
  `user` varchar(128) NOT NULL COMMENT '用户',
  `networks` varchar(2048) NOT NULL DEFAULT '[]' COMMENT '网络(JSON数组)，[]=全部',
  `kinds` varchar(1024) NOT NULL DEFAULT '[]' COMMENT '问题类型(JSON数组)，[]=全部',
  `channel` varchar(16) NOT NULL COMMENT 'wechat、webhook或email',
  `target` varchar(255) NOT NULL COMMENT 'openid、webhook名称或邮箱地址',
  `quiet_from` int NOT NULL DEFAULT -1 COMMENT '免打扰开始(当天分钟)，-1=无',
  `quiet_to` int NOT NULL DEFAULT -1 COMMENT '免打扰结束(当天分钟)',
  `digest` tinyint NOT NULL DEFAULT 0 COMMENT '1=每日汇总',
  `created` bigint NOT NULL COMMENT '创建时间(毫秒)',
  PRIMARY KEY (`id`),
  KEY `idx_user` (`user`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='告警订阅'
