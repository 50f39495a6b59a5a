#include "engine/download/job.h"

#include <filesystem>
#include <system_error>

namespace tandrel::download {

using transfer::PartProgress;

bool Driver::HandlePartReport(transfer::Job&, transfer::File& file, const PartProgress& report) {
  auto* download = dynamic_cast<File*>(&file);
  return download && download->handleProgress(report);
}

void Driver::VerifyFile(transfer::Job& job, const std::shared_ptr<transfer::File>& file) {
  auto download = std::dynamic_pointer_cast<File>(file);
  if (!download) return;
  auto checksum = download->verify();
  std::optional<Error> err;
  if (!checksum) err = checksum.error();
  job.OnFileVerification(
      download, checksum.value_or(""), [download] { return download->initParts(); }, err);
}

void Driver::PrepareRetry(transfer::Job&, transfer::File& file) {
  std::error_code ignored;
  std::filesystem::remove(file.Path(), ignored);
}

std::optional<Error> Driver::PreparePart(transfer::Job& job, transfer::FilePart& part) {
  auto file = std::dynamic_pointer_cast<File>(job.ItemByID(part.FileID));
  if (!file) return std::nullopt;  // nothing to renew: the part goes as it is
  return file->RenewPartURL(part, client_);
}

bool AddFile(Job& job, const std::shared_ptr<File>& file) {
  // The parts are made after the file joined, so that they derive from the job's context.
  if (!job.AddItem(file)) return false;
  job.AddFileParts(file->initParts());
  job.DispatchJobProgress();
  return true;
}

void AddSkippedAssets(Job& job, const std::vector<SkippedAsset>& assets, const Error& err) {
  for (const auto& a : assets) {
    auto item = transfer::NewFile(a.ID, job.ID, a.Name, a.Name, a.Filesize,
                                  transfer::TransferType::Download);
    item->SetAssetID(a.ID);
    if (job.AddItem(item)) job.SetFailedFile(item->ID(), err);
  }
  job.DispatchJobProgress();
}

void AddSkippedAsset(Job& job, const SkippedAsset& asset, const Error& err) {
  AddSkippedAssets(job, {asset}, err);
}

std::shared_ptr<Job> NewJob(const ContextPtr& ctx, const std::string& id, client::ClientPtr client,
                            std::shared_ptr<logger::FileLogger> log, transfer::TimingPtr timing) {
  return std::make_shared<Job>(ctx, id, transfer::TransferType::Download,
                               std::make_shared<Driver>(std::move(client)), std::move(log),
                               std::move(timing));
}

transfer::JobConstructor JobMaker(client::ClientPtr client, std::shared_ptr<logger::FileLogger> log,
                                  transfer::TimingPtr timing) {
  return [client = std::move(client), log = std::move(log), timing = std::move(timing)](
             const ContextPtr& ctx, const std::string& id) {
    return NewJob(ctx, id, client, log, timing);
  };
}

}  // namespace tandrel::download
