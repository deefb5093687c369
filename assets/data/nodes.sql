-- The built-in node list, installed at every launch until a fetch from the management server
-- replaces it. Addresses come from the documentation ranges.
PRAGMA user_version = 1;
CREATE TABLE IF NOT EXISTS node(id TEXT PRIMARY KEY , ip TEXT, host TEXT, passwd TEXT, port INTEGER, current INTEGER, country TEXT, city TEXT);
INSERT INTO node (ip, host, passwd, port, country, city) VALUES
    ('203.0.113.10', 'hk-1.nodes.example.net', 'sample-hk-1', 443, '中国香港', '香港'),
    ('203.0.113.20', 'jp-1.nodes.example.net', 'sample-jp-1', 443, '日本', '东京'),
    ('198.51.100.30', 'sg-1.nodes.example.net', 'sample-sg-1', 8443, '新加坡', '新加坡'),
    ('198.51.100.40', 'us-1.nodes.example.net', 'sample-us-1', 443, '美国', '洛杉矶');
