#include "tests/support/InProcess.h"

#include "base/Config.h"
#include "tests/support/Tcp.h"

#include <wx/fileconf.h>

InProcessConfig::InProcessConfig(const std::string& ini)
{
    const std::string path = dir.Path() + "/kestrel.ini";
    WriteFile(path, ini);
    config = NewConfigStore(path);
    wxConfigBase::DontCreateOnDemand();
    wxConfigBase::Set(config);
    config->SetRecordDefaults(true);
}

InProcessConfig::~InProcessConfig()
{
    wxConfigBase::Set(nullptr);
    delete config;
}

wxIPV4address LoopbackAddress(int& port)
{
    port = FreeLoopbackPort();
    ReleaseHeldPort(port);  // the caller's server binds it next
    wxIPV4address address;
    address.Hostname("127.0.0.1");
    address.Service(static_cast<unsigned short>(port));
    return address;
}
