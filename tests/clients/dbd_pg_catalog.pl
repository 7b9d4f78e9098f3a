# What DBD::Pg's catalog methods answer for the catalog schema of expected.json, as JSON.
# usage: perl dbd_pg_catalog.pl PORT
use strict;
use warnings;
use DBI;
use JSON::PP;

my $port = shift or die "usage: dbd_pg_catalog.pl PORT\n";
my $dbh = DBI->connect("dbi:Pg:dbname=main;host=127.0.0.1;port=$port", "tester", "",
                       {RaiseError => 1, PrintError => 0, AutoCommit => 1});

# The named fields of every row a catalog method's statement handle gives.
sub rows {
    my ($sth, @fields) = @_;
    return [] unless $sth;
    my @out;
    while (my $row = $sth->fetchrow_hashref) {
        push @out, [map { $row->{$_} } @fields];
    }
    return \@out;
}

my %out;
$out{tables} = [sort { $a->[0] cmp $b->[0] }
    @{rows($dbh->table_info(undef, 'public', undef, undef), qw(TABLE_NAME TABLE_TYPE))}];
$out{'books columns'} = rows($dbh->column_info(undef, 'public', 'books', undef),
    qw(COLUMN_NAME TYPE_NAME COLUMN_SIZE DECIMAL_DIGITS NULLABLE COLUMN_DEF ORDINAL_POSITION
       pg_type));
$out{'books primary key'} = [$dbh->primary_key(undef, 'public', 'books')];
$out{'books primary key info'} = rows($dbh->primary_key_info(undef, 'public', 'books'),
    qw(COLUMN_NAME KEY_SEQ PK_NAME));
$out{'books foreign keys'} = rows(
    $dbh->foreign_key_info(undef, undef, undef, undef, 'public', 'books'),
    qw(UK_TABLE_NAME UK_COLUMN_NAME FK_TABLE_NAME FK_COLUMN_NAME FK_NAME));
$out{'authors statistics'} = [sort { ($a->[0] // "") cmp ($b->[0] // "") }
    @{rows($dbh->statistics_info(undef, 'public', 'authors', 0, 0),
           qw(INDEX_NAME NON_UNIQUE COLUMN_NAME ORDINAL_POSITION))}];
$dbh->disconnect;
print JSON::PP->new->canonical->encode(\%out), "\n";
