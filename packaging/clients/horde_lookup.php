<?php
// The account lookup of Horde's Mail_Autoconfig library, as a Horde application runs it: the
// incoming server (IMAP or POP3) and the outgoing one (MSA), each tried with a login before it is
// given back. With an address: the library's whole lookup. With an empty address and a domain:
// its Thunderbird driver's search by domain alone. Prints the outcome as one JSON object.
//   php horde_lookup.php ADDRESS [DOMAIN]
spl_autoload_register(function ($class) {
    $file = '/usr/share/php/' . str_replace(array('_', '\\'), '/', $class) . '.php';
    if (is_file($file)) {
        require_once $file;
    }
});

function describe($server)
{
    if (!$server) {
        return null;
    }
    return array(
        'host' => $server->host,
        'port' => $server->port,
        'tls' => $server->tls,
        'username' => $server->username,
    );
}

$address = $argv[1];
if ($address === '') {
    $driver = new Horde_Mail_Autoconfig_Driver_Thunderbird();
    $mail = $driver->mailSearch(array($argv[2]), array('no_pop3' => true));
    $msa = $driver->msaSearch(array($argv[2]), array());
    $out = array('mail' => describe($mail ? $mail[0] : null), 'msa' => describe($msa ? $msa[0] : null));
} else {
    $autoconfig = new Horde_Mail_Autoconfig();
    $opts = array('auth' => 'secret', 'no_pop3' => true);
    $out = array(
        'mail' => describe($autoconfig->getMailConfig($address, $opts)),
        'msa' => describe($autoconfig->getMsaConfig($address, $opts)),
    );
}
echo json_encode($out), "\n";
